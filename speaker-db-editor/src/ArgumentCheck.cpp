// Argument kinds checked against the backend's meta-object before the web channel
// converts (and, on failure, prints) them.
#include "ArgumentCheck.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaMethod>
#include <QMetaProperty>

#include "SaveFileFastPath.h"

namespace lumeko::services {

namespace {

// The JSON kind a parameter of this type must come as; Undefined: not checked.
QJsonValue::Type expectedKind(QMetaType type) {
    switch (type.id()) {
    case QMetaType::QString: return QJsonValue::String;
    case QMetaType::QJsonArray: return QJsonValue::Array;
    case QMetaType::Bool: return QJsonValue::Bool;
    case QMetaType::QVariantMap: return QJsonValue::Object;
    default: return QJsonValue::Undefined;
    }
}

const char* kindName(QJsonValue::Type kind) {
    switch (kind) {
    case QJsonValue::Null: return "null";
    case QJsonValue::Bool: return "a boolean";
    case QJsonValue::Double: return "a number";
    case QJsonValue::String: return "a string";
    case QJsonValue::Array: return "an array";
    case QJsonValue::Object: return "an object";
    case QJsonValue::Undefined: break;
    }
    return "missing";
}

// What the method answers when it fails: false, an empty text or array, else null.
QJsonValue failureResult(QMetaType type) {
    switch (type.id()) {
    case QMetaType::Bool: return false;
    case QMetaType::QString: return QString();
    case QMetaType::QJsonArray: return QJsonArray();
    default: return QJsonValue::Null;
    }
}

// The UTF-16 unit of a \uXXXX escape at `at` when it is a surrogate.
bool surrogateEscapeAt(QStringView text, qsizetype at, char16_t* value) {
    if (at + 6 > text.size() || text[at] != u'\\' || text[at + 1] != u'u') return false;
    bool ok = false;
    const uint unit = text.mid(at + 2, 4).toUInt(&ok, 16);
    if (!ok) return false;
    *value = static_cast<char16_t>(unit);
    return QChar::isSurrogate(unit);
}

// The method a call names by index or by (unambiguous) name; invalid when there is none.
QMetaMethod calledMethod(const QJsonValue& method, const QMetaObject& backend) {
    if (method.isDouble()) {
        const int index = method.toInt(-1);
        return index >= 0 && index < backend.methodCount() ? backend.method(index) : QMetaMethod();
    }
    if (!method.isString()) return {};
    const QByteArray name = method.toString().toUtf8();
    QMetaMethod found;
    for (int i = 0; i < backend.methodCount(); ++i) {
        if (backend.method(i).name() != name) continue;
        if (found.isValid()) return {};  // overloads: the channel chooses
        found = backend.method(i);
    }
    return found;
}

// The web channel takes at most this many arguments; it answers a call with more as if it had none.
constexpr qsizetype kMaxChannelArguments = 10;

// Reads the raw text of a JSON document the parser has accepted, without building values.
class RawJson {
public:
    explicit RawJson(QStringView text) : m_text(text) {}

    // The raw text of argument `index` of the top-level "args" array (the last "args", as the
    // parser keeps it); nothing when there is no such argument.
    std::optional<QStringView> argument(int index) {
        std::optional<qsizetype> args;
        m_at = 0;
        blanks();
        if (!take(u'{')) return std::nullopt;
        blanks();
        if (take(u'}')) return std::nullopt;
        do {
            blanks();
            const qsizetype keyStart = m_at;
            if (!skipValue()) return std::nullopt;
            const bool isArgs = keyIs(m_text.mid(keyStart, m_at - keyStart), u"args");
            blanks();
            if (!take(u':')) return std::nullopt;
            blanks();
            if (isArgs) args = m_at;
            if (!skipValue()) return std::nullopt;
            blanks();
        } while (take(u','));
        if (!args) return std::nullopt;
        m_at = *args;
        if (!take(u'[')) return std::nullopt;
        for (int i = 0;; ++i) {
            blanks();
            if (m_at >= m_text.size() || m_text[m_at] == u']') return std::nullopt;
            const qsizetype start = m_at;
            if (!skipValue()) return std::nullopt;
            if (i == index) return m_text.mid(start, m_at - start);
            blanks();
            if (!take(u',')) return std::nullopt;
        }
    }

private:
    bool take(char16_t c) {
        if (m_at >= m_text.size() || m_text[m_at] != c) return false;
        ++m_at;
        return true;
    }

    void blanks() {
        while (m_at < m_text.size() && (m_text[m_at] == u' ' || m_text[m_at] == u'\t' || m_text[m_at] == u'\n' ||
                                        m_text[m_at] == u'\r'))
            ++m_at;
    }

    bool skipString() {
        for (++m_at; m_at < m_text.size(); ++m_at) {
            if (m_text[m_at] == u'\\') ++m_at;
            else if (m_text[m_at] == u'"') return ++m_at, true;
        }
        return false;
    }

    // Nested arrays and objects are counted, not recursed into: any depth is safe.
    bool skipValue() {
        if (m_at >= m_text.size()) return false;
        if (m_text[m_at] == u'"') return skipString();
        if (m_text[m_at] != u'[' && m_text[m_at] != u'{') {
            const qsizetype start = m_at;
            while (m_at < m_text.size() && !QStringView(u",]} \t\n\r").contains(m_text[m_at])) ++m_at;
            return m_at > start;
        }
        qsizetype depth = 0;
        while (m_at < m_text.size()) {
            const QChar c = m_text[m_at];
            if (c == u'"') {
                if (!skipString()) return false;
                continue;
            }
            if (c == u'[' || c == u'{') ++depth;
            else if (c == u']' || c == u'}') --depth;
            ++m_at;
            if (depth == 0) return true;
        }
        return false;
    }

    // A key as the parser reads it: escapes ("\u0061rgs") are undone.
    static bool keyIs(QStringView rawKey, QStringView name) {
        const QStringView inner = rawKey.mid(1, rawKey.size() - 2);
        if (!inner.contains(u'\\')) return inner == name;
        if (rawKey.size() > 8 * name.size()) return false;  // longer than every way of writing the name
        const QJsonDocument key = QJsonDocument::fromJson(('[' + rawKey.toString() + ']').toUtf8());
        return key.array().at(0).toString() == name;
    }

    QStringView m_text;
    qsizetype m_at = 0;
};

std::optional<RefusedMessage> refuse(const QByteArray& what, const QString& reason, std::optional<QJsonValue> answer) {
    qWarning().noquote() << "Refused " + QString::fromUtf8(what) + reason;
    return RefusedMessage{std::move(answer)};
}

}  // namespace

bool hasLoneSurrogateEscape(QStringView text) {
    for (qsizetype i = text.indexOf(u'\\'); i >= 0 && i < text.size(); i = text.indexOf(u'\\', i)) {
        char16_t unit = 0;
        if (!surrogateEscapeAt(text, i, &unit)) {
            i += 2;  // an escape of another kind, or of a character that is not a surrogate
            continue;
        }
        char16_t next = 0;
        if (QChar::isLowSurrogate(unit) || !surrogateEscapeAt(text, i + 6, &next) || !QChar::isLowSurrogate(next))
            return true;
        i += 12;
    }
    return false;
}

std::optional<RefusedMessage> refuseBadArguments(const QJsonObject& message, QStringView text,
                                                 const QMetaObject& backend, const QString& objectId) {
    const int type = message.value("type").toInt(-1);
    if (message.value("object") != objectId) return std::nullopt;
    if (type == kChannelSetProperty) {
        const QMetaProperty property = backend.property(message.value("property").toInt(-1));
        if (!property.isValid()) return std::nullopt;
        const QJsonValue::Type kind = expectedKind(property.metaType());
        const QJsonValue value = message.value("value");
        if (kind == QJsonValue::Undefined || value.type() == kind) return std::nullopt;
        return refuse(QByteArray("write of property \"") + property.name() + '"',
                      QString(": the value is %1, not %2").arg(kindName(value.type()), kindName(kind)), std::nullopt);
    }
    if (type != kChannelInvokeMethod) return std::nullopt;
    const QMetaMethod method = calledMethod(message.value("method"), backend);
    if (!method.isValid()) return std::nullopt;
    // Missing arguments and further ones are the channel's (it warns briefly); those given are checked.
    const QJsonArray args = message.value("args").toArray();
    const QList<QByteArray> names = method.parameterNames();
    const QByteArray what = "call \"" + method.name() + '"';
    const QJsonValue failed = failureResult(method.returnMetaType());
    if (args.size() > kMaxChannelArguments)
        return refuse(what, QString(": more than ten arguments (%1)").arg(args.size()), failed);
    for (int i = 0; i < std::min<int>(method.parameterCount(), static_cast<int>(args.size())); ++i) {
        const QJsonValue::Type kind = expectedKind(method.parameterMetaType(i));
        if (kind != QJsonValue::Undefined && args[i].type() != kind)
            return refuse(what, QString(": argument %1 is %2, not %3").arg(i + 1).arg(kindName(args[i].type()),
                                                                                    kindName(kind)), failed);
        // A U+FFFD in the name may have been a lone surrogate in the text: its own text tells
        // (the whole message when it cannot be found, which a parsed message always allows).
        if (names.value(i) == "fileName" && args[i].toString().contains(QChar::ReplacementCharacter) &&
            hasLoneSurrogateEscape(RawJson(text).argument(i).value_or(text)))
            return refuse(what, ": the file name holds a lone surrogate", failed);
    }
    return std::nullopt;
}

}  // namespace lumeko::services
