// A "saveFile" call read straight from the message text: the file travels as one JSON
// number per byte, and building a document of millions of values for it costs far more
// than the save itself.
#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QStringView>

namespace lumeko::services {

// The web channel's message types.
constexpr int kChannelInit = 3;
constexpr int kChannelIdle = 4;
constexpr int kChannelDebug = 5;
constexpr int kChannelInvokeMethod = 6;
constexpr int kChannelSetProperty = 9;
constexpr int kChannelResponse = 10;

// The channel's answer to call `id` as compact JSON text.
QString channelResponseText(const QJsonValue& data, const QJsonValue& id);

// Saves the bytes (saveBytesToFile) and hands `reply` the channel's answer to call `id`.
void saveAndReply(const QString& path, const QByteArray& bytes, const QJsonValue& id,
                  const std::function<void(const QString&)>& reply);

struct SaveFileCall {
    QString path;
    QByteArray bytes;
    QJsonValue id;
};

// The call when `text` is exactly one compact JSON object (no blanks) with the keys
// "type" (6), "object" (objectName), "method" ("saveFile" or methodIndex), "args"
// ([path, [numbers]]) and "id", each once; every byte is the number's int value & 0xFF,
// as the parsed document gives it. Nothing for anything else and for anything the
// scanner is not sure of (escapes, fractions, exponents, long numbers, other keys):
// such a message takes the general path, which gives it the same answer or error.
std::optional<SaveFileCall> scanSaveFileCall(QStringView text, QStringView objectName, int methodIndex);

// Answers a saveFile call on the backend published as objectName from the text when the
// scanner takes it, handing `reply` the text the channel would send; false (nothing done)
// otherwise.
bool answerSaveFileText(const QString& text, const QString& objectName,
                        const std::function<void(const QString&)>& reply);

}  // namespace lumeko::services
