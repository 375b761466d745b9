// The saveFile call read from the message text agrees with the parsed message: the
// same path, bytes and id, the same reply and file, and every message it is not sure of
// left to the parser. Checked on a table of messages, random mutations of a valid one,
// and through the headless server.
#include <random>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebSocket>
#include <gtest/gtest.h>

#include "FileAccess.h"
#include "HeadlessServer.h"
#include "LumekoServices.h"
#include "SaveFileFastPath.h"
#include "test_main_env.h"

using namespace lumeko::services;

namespace {

// Registered with gtest during static initialisation, before any test runs; gtest takes ownership
// of the environment, and the pointer is kept only so the call has a place to run.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new hollin_test::QtEnvironment);

// Both the scanner and the handler compare the message's "object" with this name, and messages
// that name any other object are refused.
const QString kObject = QStringLiteral("lumekoServices");

// Qt gives -1 when no method has this signature. Messages may name saveFile either by this index
// or by its name.
int saveIndex() { return LumekoServices::staticMetaObject.indexOfMethod("saveFile(QString,QJsonArray)"); }

// What the parser's path makes of the text: the call answerFileCall saves, or nothing.
std::optional<SaveFileCall> parsedCall(const QString& text) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    // A nonzero error code or a top-level value that is not an object ends the parse with nothing.
    if (error.error || !document.isObject()) return std::nullopt;
    const QJsonObject m = document.object();
    // A missing "id" is refused, but an id of null is present and accepted.
    if (m.value("type").toInt(-1) != 6 || m.value("object") != kObject || !m.contains("id")) return std::nullopt;
    const QJsonValue method = m.value("method");
    const QJsonArray args = m.value("args").toArray();
    // "method" is matched by name when it is a string and by meta-object index otherwise. "args"
    // must be exactly a path string followed by an array.
    const bool save = (method.isString() ? method.toString() == "saveFile" : method.toInt(-1) == saveIndex()) &&
                      args.size() == 2 && args[0].isString() && args[1].isArray();
    if (!save) return std::nullopt;
    // The bytes go through the same bytesFromJsonArray the server uses. The id is kept as a
    // QJsonValue, so text, null, fractional and negative ids are compared exactly.
    return SaveFileCall{args[0].toString(), bytesFromJsonArray(args[1].toArray()), m.value("id")};
}

// Both paths as the server takes them: reply and file written.
struct Outcome {
    // Whether the handler took the message, so that no other handler would see it.
    bool answered = false;
    // Every reply string the callback received, in order.
    QStringList replies;
    // The bytes left at the path, or nullopt when no file was written.
    std::optional<QByteArray> file;
};

// The file is removed after reading, so the next save to the same path starts with no file, and a
// refused save shows up as nullopt.
std::optional<QByteArray> takeFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = f.readAll();
    f.close();
    QFile::remove(path);
    return bytes;
}

// If the text is not a JSON object, nothing is handed to answerFileCall; the outcome is then not
// answered and has no replies.
Outcome viaParser(const QString& text, const QString& path) {
    Outcome o;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (document.isObject())
        o.answered = answerFileCall(document.object(), kDefaultMaxFileBytes, [&o](const QString& r) { o.replies << r; });
    o.file = takeFile(path);
    return o;
}

// Works from the raw text with no parse. The message's path is only known once it is taken, so the
// caller passes the file to look at.
Outcome viaText(const QString& text, const QString& path) {
    Outcome o;
    o.answered = answerSaveFileText(text, kObject, [&o](const QString& r) { o.replies << r; });
    o.file = takeFile(path);
    return o;
}

// Compact JSON of a one-element array with its brackets removed leaves the path as a quoted JSON
// string literal. For example, ["/tmp/a"] becomes "/tmp/a" including the quotes.
QString pathJson(const QString& path) {
    const QByteArray array = QJsonDocument(QJsonArray{path}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

}  // namespace

TEST(SaveFileFastPath, AgreesWithTheParserOnATableOfMessages) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("saved.bin");
    const QString p = pathJson(path);
    // The method index written as a bare number, the form the "by index" cases use.
    const QString index = QString::number(saveIndex());
    QString every = "[";
    // This builds "[0,1,...,255]", each value followed by a comma except the last, which is
    // followed by "]".
    for (int b = 0; b < 256; ++b) every += QString::number(b) + (b < 255 ? "," : "]");
    const auto msg = [&](const QString& method, const QString& bytes, const QString& id = "7",
                         const QString& pathText = QString()) {
        // The multi-argument arg fills every placeholder in one pass, so a "%" inside a path is
        // never substituted again. An empty pathText means the usual path.
        return QString(R"({"type":6,"object":"lumekoServices","method":%1,"args":[%2,%3],"id":%4})")
            .arg(method, pathText.isEmpty() ? p : pathText, bytes, id);
    };
    const QString valid = msg(index, "[1,2,3]");
    // The name includes a character outside Latin-1 and one that needs a surrogate pair.
    const QString unicodePath = dir.filePath(QString::fromUtf8("s\u00e4ved \U0001F600.bin"));
    struct Case {
        const char* name;
        QString text;
        // Whether the text scanner is expected to accept the message.
        bool taken;
        QString file = {};  // the path the message names, when not the usual one
    } cases[] = {
        {"by index", valid, true},
        {"by name", msg("\"saveFile\"", "[104,105]"), true},
        {"keys in another order",
         QString(R"({"id":3,"args":[%1,[9,8]],"method":"saveFile","object":"lumekoServices","type":6})").arg(p), true},
        {"every byte value", msg(index, every), true},
        {"no bytes", msg(index, "[]"), true},
        {"negative and large numbers", msg(index, "[-1,-256,-0,256,300,999999999,-999999999,0]"), true},
        {"text id", msg(index, "[1]", "\"abc\""), true},
        {"null id", msg(index, "[1]", "null"), true},
        {"fractional id", msg(index, "[1]", "1.5"), true},
        {"exponent id", msg(index, "[1]", "1e3"), true},
        {"negative id", msg(index, "[1]", "-12"), true},
        {"path beyond Latin-1", msg(index, "[1]", "7", pathJson(unicodePath)), true, unicodePath},
        // Left to the parser, which answers some of them itself.
        {"fraction", msg(index, "[1,1.5]"), false},
        {"whole fraction", msg(index, "[1.0]"), false},
        {"exponent", msg(index, "[1e2]"), false},
        {"ten digits", msg(index, "[1234567890]"), false},
        {"above int", msg(index, "[2147483648]"), false},
        {"below int", msg(index, "[-2147483649]"), false},
        {"leading zero", msg(index, "[01]"), false},
        {"lone minus", msg(index, "[-]"), false},
        {"plus sign", msg(index, "[+1]"), false},
        {"trailing comma", msg(index, "[1,]"), false},
        {"text in the bytes", msg(index, R"([1,"x"])"), false},
        {"literals in the bytes", msg(index, "[true,null,false]"), false},
        {"nested array", msg(index, "[1,[2]]"), false},
        {"object in the bytes", msg(index, "[{}]"), false},
        {"blank in the bytes", msg(index, "[1, 2]"), false},
        {"blank after the object", valid + " ", false},
        {"newline before the object", "\n" + valid, false},
        {"garbage after the object", valid + "x", false},
        {"two objects", valid + valid, false},
        {"escaped path", msg(index, "[1]", "7", pathJson(path).replace("/", "\\/")), false},
        {"path with \\u escape", msg(index, "[1]", "7", "\"" + path + "\\u0041\""), false},
        {"lone high surrogate in the path", msg(index, "[1]", "7", "\"" + path + QChar(0xD800) + "\""), false},
        {"lone low surrogate in the path", msg(index, "[1]", "7", "\"" + path + QChar(0xDC00) + "\""), false},
        {"control character in the path", msg(index, "[1]", "7", "\"" + path + QChar(0x01) + "\""), false},
        {"escaped key", QString(valid).replace("\"type\"", "\"\\u0074ype\""), false},
        {"duplicate key", QString(valid).replace("\"id\":7", "\"id\":7,\"id\":8"), false},
        {"duplicate type", QString(valid).replace("\"type\":6", "\"type\":6,\"type\":5"), false},
        {"another key", QString(valid).replace("\"id\":7", "\"id\":7,\"x\":1"), false},
        {"no id", QString(valid).replace(",\"id\":7", ""), false},
        {"object id", msg(index, "[1]", "{}"), false},
        {"array id", msg(index, "[1]", "[1]"), false},
        {"broken id", msg(index, "[1]", "tru"), false},
        {"another method name", msg("\"loadFile\"", "[1]"), false},
        {"escaped method name", msg("\"save\\u0046ile\"", "[1]"), false},
        {"another method index", msg(QString::number(saveIndex() + 1), "[1]"), false},
        {"method index 5.0", msg(index + ".0", "[1]"), false},
        {"method index with leading zero", msg("0" + index, "[1]"), false},
        {"another object", QString(valid).replace("lumekoServices", "other"), false},
        {"type 6.0", QString(valid).replace("\"type\":6", "\"type\":6.0"), false},
        {"type 60", QString(valid).replace("\"type\":6", "\"type\":60"), false},
        {"type as text", QString(valid).replace("\"type\":6", "\"type\":\"6\""), false},
        {"three arguments", QString(valid).replace("[1,2,3]]", "[1,2,3],1]"), false},
        {"bytes as text", msg(index, "\"abc\""), false},
        {"path as number", msg(index, "[1]", "7", "5"), false},
        {"huge number", msg(index, "[" + QString(400, '9') + "]"), false},
        {"empty text", "", false},
        {"an array", "[" + valid + "]", false},
    };
    int taken = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = c.file.isEmpty() ? path : c.file;
        // The scanner and the text handler must both agree with the table.
        const auto scanned = scanSaveFileCall(c.text, kObject, saveIndex());
        EXPECT_EQ(scanned.has_value(), c.taken);
        const Outcome text = viaText(c.text, file);
        EXPECT_EQ(text.answered, c.taken);
        // A refused message is left to the parser untouched: the fast path sends no reply and
        // writes no file.
        if (!c.taken) {
            EXPECT_TRUE(text.replies.isEmpty());
            EXPECT_FALSE(text.file.has_value());
            continue;
        }
        ++taken;
        // For an accepted message, the call read from the text must equal the parser's: same path,
        // bytes and id.
        const auto parsed = parsedCall(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(scanned->path, parsed->path);
        EXPECT_EQ(scanned->bytes, parsed->bytes);
        EXPECT_EQ(scanned->id, parsed->id);
        // The file from the text path was already removed by takeFile, so this save writes the
        // same file afresh and the two results can be compared.
        const Outcome general = viaParser(c.text, file);
        EXPECT_TRUE(general.answered);
        EXPECT_EQ(text.replies, general.replies);
        ASSERT_TRUE(text.file.has_value());
        EXPECT_EQ(text.file, general.file);
    }
    // Twelve cases in the table are marked as taken. This count catches a loop that silently
    // accepted fewer than that.
    EXPECT_EQ(taken, 12);
    // Each number's int value & 0xFF, as bytesFromJsonArray gives it.
    EXPECT_EQ(scanSaveFileCall(msg(index, "[-1,-256,-0,256,300,999999999,-999999999,0]"), kObject, saveIndex())->bytes,
              QByteArray::fromHex("ff0000002cff0100"));
}

TEST(SaveFileFastPath, RandomMutationsAgreeWithTheParser) {
    const QString base =
        QString(R"({"type":6,"object":"lumekoServices","method":%1,"args":["/no/such/dir/a.bin",)"
                R"([0,255,17,-3,1000,99,7,12,200]],"id":5})")
            .arg(saveIndex());
    // The same message, with the method given by name instead of by index.
    const QString byName = QString(base).replace(QString(":%1,").arg(saveIndex()), ":\"saveFile\",");
    // Characters that matter to the grammar, and a few that are merely unusual.
    const QString alphabet = QString::fromUtf8("{}[]\",:\\ -+.0123456789eEtrufalsn/xé\t") + QChar(0xD83D) +
                             QChar(0xDE00) + QChar(0x01);
    // A fixed seed makes every mutated text reproducible from the loop count.
    std::mt19937 random(20261213);
    int taken = 0;
    for (int i = 0; i < 20000; ++i) {
        QString text = i % 2 ? base : byName;
        const int edits = 1 + int(random() % 3);
        for (int e = 0; e < edits; ++e) {
            // The position may equal the size so that an insert can append. Remove and replace
            // skip that position.
            const auto at = qsizetype(random() % (text.size() + 1));
            const QChar c = alphabet.at(qsizetype(random() % alphabet.size()));
            switch (random() % 3) {
            case 0: text.insert(at, c); break;
            case 1: if (at < text.size()) text.remove(at, 1); break;
            default: if (at < text.size()) text[at] = c; break;
            }
        }
        const auto scanned = scanSaveFileCall(text, kObject, saveIndex());
        // The check runs one way only. The scanner may refuse anything, but whatever it accepts
        // must parse to the same call.
        if (!scanned) continue;
        ++taken;
        const auto parsed = parsedCall(text);
        // The mutated text is printed on failure. The path names a folder that does not exist, so
        // nothing is saved here.
        ASSERT_TRUE(parsed.has_value()) << text.toStdString();
        ASSERT_EQ(scanned->path, parsed->path) << text.toStdString();
        ASSERT_EQ(scanned->bytes, parsed->bytes) << text.toStdString();
        ASSERT_EQ(scanned->id, parsed->id) << text.toStdString();
    }
    // Enough mutations (of a byte, the id, the path) stay valid to make the comparison count.
    EXPECT_GT(taken, 2000);
}

TEST(SaveFileFastPath, ServerAnswersBothPathsAlike) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Port 0 lets the system pick a free port, which serverPort then reports.
    HeadlessServer server({}, HeadlessLimits{});
    ASSERT_TRUE(server.listen(0));
    QWebSocket client;
    QSignalSpy connected(&client, &QWebSocket::connected);
    client.open(QUrl(QString("ws://127.0.0.1:%1").arg(server.serverPort())));
    ASSERT_TRUE(connected.wait(10000));
    const QString path = dir.filePath("saved.bin");
    // The first text is read directly, the second (a blank after a comma) by the parser.
    const QString fast = QString(R"({"type":6,"object":"lumekoServices","method":%1,"args":[%2,[65,-1,300]],"id":4})")
                             .arg(saveIndex())
                             .arg(pathJson(path));
    // These two assertions make sure the texts really take different paths. Otherwise the test
    // would be comparing one path with itself.
    ASSERT_TRUE(scanSaveFileCall(fast, kObject, saveIndex()));
    const QString general = QString(fast).replace(",[65", ", [65");
    ASSERT_FALSE(scanSaveFileCall(general, kObject, saveIndex()));
    QStringList replies;
    QList<std::optional<QByteArray>> files;
    // The texts are sent one at a time, each waiting for its reply, and the file is removed
    // between them.
    for (const QString& text : {fast, general}) {
        QSignalSpy spy(&client, &QWebSocket::textMessageReceived);
        client.sendTextMessage(text);
        ASSERT_TRUE(spy.wait(10000));
        replies << spy.takeFirst().at(0).toString();
        files << takeFile(path);
    }
    // Reply type 10 carries the result true and echoes id 4.
    EXPECT_EQ(replies[0], R"({"data":true,"id":4,"type":10})");
    EXPECT_EQ(replies[1], replies[0]);
    // 65 is 41, -1 is ff, and 300 & 0xFF is 44, which is 2c.
    EXPECT_EQ(files[0], QByteArray::fromHex("41ff2c"));
    EXPECT_EQ(files[1], files[0]);
}
