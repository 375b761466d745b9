// Reads a saveFile call's bytes straight from the UTF-16 message text into the file's
// bytes, without a UTF-8 copy or a document of a million values. Strict: whatever it is
// not sure of is left to the parser, so every message still gets the parser's answer.
#include "SaveFileFastPath.h"

#include <utility>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include "FileAccess.h"
#include "LumekoServices.h"

namespace lumeko::services {

namespace {

// Longest id (number or literal) taken here; the front end counts from 0.
constexpr qsizetype kMaxIdChars = 64;
// Numbers of up to nine digits are ints whatever their sign.
constexpr int kMaxDigits = 9;

class Scanner {
public:
    explicit Scanner(QStringView text) : m_p(text.utf16()), m_end(text.utf16() + text.size()) {}

    bool atEnd() const { return m_p == m_end; }
    bool peek(char16_t c) const { return m_p != m_end && *m_p == c; }
    bool take(char16_t c) {
        if (m_p == m_end || *m_p != c) return false;
        ++m_p;
        return true;
    }

    // A string without escapes or control characters whose surrogates pair up: its
    // characters are then exactly what the parser would read.
    std::optional<QStringView> string() {
        if (!take(u'"')) return std::nullopt;
        const char16_t* const start = m_p;
        for (; m_p != m_end; ++m_p) {
            const char16_t c = *m_p;
            if (c == u'"') return QStringView(start, m_p++ - start);
            if (c == u'\\' || c < 0x20 || QChar::isLowSurrogate(c)) return std::nullopt;
            if (QChar::isHighSurrogate(c)) {
                if (m_end - m_p < 2 || !QChar::isLowSurrogate(m_p[1])) return std::nullopt;
                ++m_p;
            }
        }
        return std::nullopt;
    }

    // An unsigned whole number of at most nine digits, not followed by a fraction or exponent.
    std::optional<int> smallNumber() {
        const char16_t* p = m_p;
        int value = 0;
        int digits = 0;
        while (p != m_end && *p >= u'0' && *p <= u'9' && digits <= kMaxDigits) {
            value = value * 10 + (*p++ - u'0');
            ++digits;
        }
        if (digits == 0 || digits > kMaxDigits || (digits > 1 && *m_p == u'0')) return std::nullopt;
        if (p != m_end && (*p == u'.' || *p == u'e' || *p == u'E' || (*p >= u'0' && *p <= u'9'))) return std::nullopt;
        m_p = p;
        return value;
    }

    // The value of "id" as the parser gives it: a string as above, or a short number or literal.
    std::optional<QJsonValue> id() {
        const char16_t* const start = m_p;
        if (m_p != m_end && *m_p == u'"') {
            if (!string()) return std::nullopt;
        } else {
            while (m_p != m_end && m_p - start <= kMaxIdChars &&
                   ((*m_p >= u'0' && *m_p <= u'9') || (*m_p >= u'a' && *m_p <= u'z') || *m_p == u'-' ||
                    *m_p == u'+' || *m_p == u'.' || *m_p == u'E'))
                ++m_p;
            if (m_p == start || m_p - start > kMaxIdChars) return std::nullopt;
        }
        const QString token = u'[' + QStringView(start, m_p - start).toString() + u']';
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(token.toUtf8(), &error);
        if (error.error || !document.isArray() || document.array().size() != 1) return std::nullopt;
        return document.array().at(0);
    }

    // [n,n,...] of numbers as smallNumber takes them, each with an optional minus sign,
    // into one byte each: the low 8 bits of the int, as bytesFromJsonArray gives them.
    std::optional<QByteArray> bytes() {
        if (!take(u'[')) return std::nullopt;
        if (take(u']')) return QByteArray();
        // Every number takes at least two characters with the comma or bracket after it.
        QByteArray bytes((m_end - m_p) / 2 + 1, Qt::Uninitialized);
        char* out = bytes.data();
        const char16_t* p = m_p;
        const char16_t* const end = m_end;
        for (;;) {
            if (p == end) return std::nullopt;
            const bool negative = *p == u'-';
            if (negative && ++p == end) return std::nullopt;
            unsigned digit = unsigned(*p) - u'0';
            if (digit > 9) return std::nullopt;
            unsigned value = digit;
            ++p;
            if (value != 0) {
                int digits = 1;
                while (p != end && (digit = unsigned(*p) - u'0') <= 9) {
                    if (++digits > kMaxDigits) return std::nullopt;
                    value = value * 10 + digit;
                    ++p;
                }
            }
            if (p == end) return std::nullopt;
            *out++ = static_cast<char>((negative ? 0u - value : value) & 0xFFu);
            // Anything else here (a fraction, an exponent, a digit after a leading 0) is the parser's.
            const char16_t next = *p++;
            if (next == u']') break;
            if (next != u',') return std::nullopt;
        }
        m_p = p;
        bytes.truncate(out - bytes.data());
        return bytes;
    }

private:
    const char16_t* m_p;
    const char16_t* const m_end;
};

}  // namespace

std::optional<SaveFileCall> scanSaveFileCall(QStringView text, QStringView objectName, int methodIndex) {
    enum Key { Type = 1, Object = 2, Method = 4, Args = 8, Id = 16, All = 31 };
    Scanner in(text);
    SaveFileCall call;
    int seen = 0;
    if (!in.take(u'{')) return std::nullopt;
    do {
        const auto key = in.string();
        if (!key || !in.take(u':')) return std::nullopt;
        const int which = *key == u"type"     ? Type
                          : *key == u"object" ? Object
                          : *key == u"method" ? Method
                          : *key == u"args"   ? Args
                          : *key == u"id"     ? Id
                                              : 0;
        // Another key or one seen twice (the parser keeps the last): the parser's.
        if (which == 0 || (seen & which)) return std::nullopt;
        seen |= which;
        switch (which) {
        case Type:
            if (in.smallNumber() != kChannelInvokeMethod) return std::nullopt;
            break;
        case Object:
            if (in.string() != objectName) return std::nullopt;
            break;
        case Method:
            if (in.peek(u'"') ? in.string() != QStringView(u"saveFile") : methodIndex < 0 || in.smallNumber() != methodIndex)
                return std::nullopt;
            break;
        case Args: {
            if (!in.take(u'[')) return std::nullopt;
            const auto path = in.string();
            if (!path || !in.take(u',')) return std::nullopt;
            auto bytes = in.bytes();
            if (!bytes || !in.take(u']')) return std::nullopt;
            call.path = path->toString();
            call.bytes = std::move(*bytes);
            break;
        }
        case Id: {
            auto id = in.id();
            if (!id) return std::nullopt;
            call.id = std::move(*id);
            break;
        }
        }
    } while (in.take(u','));
    if (!in.take(u'}') || !in.atEnd() || seen != All) return std::nullopt;
    return call;
}

bool answerSaveFileText(const QString& text, const QString& objectName,
                        const std::function<void(const QString&)>& reply) {
    static const int saveIndex = LumekoServices::staticMetaObject.indexOfMethod("saveFile(QString,QJsonArray)");
    auto call = scanSaveFileCall(text, objectName, saveIndex);
    if (!call) return false;
    saveAndReply(call->path, std::exchange(call->bytes, QByteArray()), call->id, reply);
    return true;
}

void saveAndReply(const QString& path, const QByteArray& bytes, const QJsonValue& id,
                  const std::function<void(const QString&)>& reply) {
    reply(channelResponseText(saveBytesToFile(path, bytes), id));
}

QString channelResponseText(const QJsonValue& data, const QJsonValue& id) {
    const QJsonObject response{{"data", data}, {"id", id}, {"type", kChannelResponse}};
    return QString::fromUtf8(QJsonDocument(response).toJson(QJsonDocument::Compact));
}

}  // namespace lumeko::services
