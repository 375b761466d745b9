// Test support: the Qt application object, temporary settings and the Python panel peer.
#include "TestSupport.h"

#include <mutex>
#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTcpServer>

#include <gtest/gtest.h>
#include <lumeko/testing/whole_lines.h>

namespace {

// One application object for the whole test program (Qt needs it for models, sockets and windows).
class QtApplication : public ::testing::Environment {
public:
    void SetUp() override
    {
        // These are static because QGuiApplication keeps references to argc and argv for its whole
        // lifetime.
        static int argc = 1;
        static char name[] = "kdm-tool-tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QGuiApplication>(argc, argv);
    }
    // Destroys the application once, after every test has run.
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QGuiApplication> app_;
};

// Registering during static initialisation installs the environment without a custom main; gtest
// takes ownership of the object.
[[maybe_unused]] ::testing::Environment* const kApplication = ::testing::AddGlobalTestEnvironment(new QtApplication);

// The handler can be called from any thread that logs through Qt, so the list is only touched
// under this mutex.
std::mutex messagesMutex;
QStringList capturedMessages;
QtMessageHandler previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    {
        std::lock_guard lock(messagesMutex);
        capturedMessages.append(text);
    }
    // Forwarding to the earlier handler keeps messages visible in the test output while they are
    // being captured.
    if (previousHandler)
        previousHandler(type, context, text);
}

// The lines of the panel peer's record: it appends one as each request comes, so a read may find
// the last one half written, which is left for a later read.
QList<QByteArray> recordLines(const QString& record)
{
    return QByteArray::fromStdString(lumeko::testing::wholeLines(QFile::encodeName(record).toStdString())).split('\n');
}

}  // namespace

namespace kdmtest {

QString testsDir()
{
    return QStringLiteral(KDM_TESTS_DIR);
}

PanelPeer::PanelPeer(Mode mode, double lifetimeSeconds, const std::vector<Delay>& delays, const char* goneAfter)
{
    record_ = dir_.filePath(QStringLiteral("requests.jsonl"));
    process_ = std::make_unique<QProcess>();
    // The peer's stderr goes straight to the test's stderr, which leaves stdout holding only the
    // port line read below.
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments = {testsDir() + QStringLiteral("/panel_peer.py"), QStringLiteral("--record"), record_,
                             QStringLiteral("--mode"),
                             mode == Mode::Reply ? QStringLiteral("reply") : QStringLiteral("silent"),
                             QStringLiteral("--lifetime"), QString::number(lifetimeSeconds)};
    for (const Delay& delay : delays)
        arguments << QStringLiteral("--delay")
                  << QStringLiteral("%1=%2").arg(QString::fromLatin1(delay.command)).arg(delay.seconds);
    if (goneAfter)
        arguments << QStringLiteral("--gone-after") << QString::fromLatin1(goneAfter);
    process_->start(QStringLiteral("/usr/bin/python3"), arguments);
    if (!process_->waitForStarted(10000))
        throw std::runtime_error("panel peer did not start");
    QByteArray line;
    // Reads until a newline arrives; each wait lasts up to 20 s, so a peer that prints nothing
    // ends the loop with an empty line and port 0.
    while (!line.contains('\n') && process_->waitForReadyRead(20000))
        line += process_->readAllStandardOutput();
    // "43121\n" trims to 43121; text that is not a number gives 0, which throws.
    port_ = line.trimmed().toInt();
    if (port_ <= 0)
        throw std::runtime_error("panel peer gave no port");
}

PanelPeer::~PanelPeer()
{
    // The process is killed and reaped in the destructor body, which runs before dir_, holding the
    // record, is removed.
    process_->kill();
    process_->waitForFinished(10000);
}

std::vector<std::vector<QByteArray>> PanelPeer::requests() const
{
    std::vector<std::vector<QByteArray>> result;
    for (const QByteArray& line : recordLines(record_)) {
        if (line.trimmed().isEmpty())
            continue;
        std::vector<QByteArray> frames;
        // Frames are stored as base64 strings, so binary frames, including NUL bytes, come back
        // byte for byte.
        for (const QJsonValue& value : QJsonDocument::fromJson(line).object().value(QStringLiteral("frames")).toArray())
            frames.push_back(QByteArray::fromBase64(value.toString().toLatin1()));
        result.push_back(std::move(frames));
    }
    return result;
}

std::vector<double> PanelPeer::arrivals() const
{
    std::vector<double> result;
    for (const QByteArray& line : recordLines(record_)) {
        if (!line.trimmed().isEmpty())
            result.push_back(QJsonDocument::fromJson(line).object().value(QStringLiteral("t")).toDouble());
    }
    return result;
}

double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

ScopedEnv::ScopedEnv(const char* name, const QByteArray& value)
    : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name))
{
    qputenv(name, value);
}

ScopedEnv::~ScopedEnv()
{
    if (had_)
        qputenv(name_, old_);
    else
        qunsetenv(name_);
}

std::vector<std::vector<QByteArray>> PanelPeer::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const
{
    // Polls the record file every 50 ms without running the Qt event loop; on timeout it returns
    // whatever was recorded, possibly fewer than n.
    const auto end = std::chrono::steady_clock::now() + limit;
    auto got = requests();
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        got = requests();
    }
    return got;
}

QByteArray frame(const char* text)
{
    return QByteArray(text);
}

QByteArray frameWithNul(const char* text)
{
    QByteArray bytes(text);
    // The NUL becomes part of the frame: "ping" gives 5 bytes.
    bytes.append('\0');
    return bytes;
}

std::vector<QByteArray> request(const char* command, const QByteArray& argument)
{
    return {QByteArray(command), argument};
}

TemporarySettings::TemporarySettings()
{
    // Separate folders keep setMachine's system-scope writes out of the user-scope file.
    QDir(dir_.path()).mkpath(QStringLiteral("user"));
    QDir(dir_.path()).mkpath(QStringLiteral("system"));
    // setPath is process-wide, so every QSettings opened afterwards, including those from
    // openSettings in the tool, uses these folders.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir_.filePath(QStringLiteral("user")));
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, dir_.filePath(QStringLiteral("system")));
    // The image server listens on the loopback address and a free port in tests.
    set(QStringLiteral("FtpAddress"), QStringLiteral("127.0.0.1"));
    set(QStringLiteral("FtpPort"), freePort());
    set(QStringLiteral("ImageFolder"), dir_.filePath(QStringLiteral("image")));
    // The tool's dataFolder and the defaults built on it land under "<folder>/data"; dataHome_ is
    // declared after dir_, so the variable is restored before the folder is removed.
    dataHome_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", dir_.filePath(QStringLiteral("data")).toLocal8Bit());
}

TemporarySettings::~TemporarySettings() = default;

void TemporarySettings::remove(const QString& key)
{
    // Same organisation and application names as the tool uses, so ToolSettings::read sees what
    // the tests write.
    QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Qorvan Audio GmbH"), QStringLiteral("KDMTool"))
        .remove(key);
}

void TemporarySettings::set(const QString& key, const QVariant& value)
{
    QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Qorvan Audio GmbH"), QStringLiteral("KDMTool"))
        .setValue(key, value);
}

void TemporarySettings::setMachine(const QString& key, const QVariant& value)
{
    // The uploader's names are the ones machineFirmwarePath reads from.
    QSettings(QSettings::IniFormat, QSettings::SystemScope, QStringLiteral("Qorvan Audio GmbH"),
              QStringLiteral("FirmwareUploader"))
        .setValue(key, value);
}

MessageCapture::MessageCapture()
{
    std::lock_guard lock(messagesMutex);
    // Clearing first means contains and messages see only what was logged since construction.
    capturedMessages.clear();
    // The returned handler is kept both for forwarding and for restoring it in the destructor.
    previousHandler = qInstallMessageHandler(captureMessage);
}

MessageCapture::~MessageCapture()
{
    qInstallMessageHandler(previousHandler);
    previousHandler = nullptr;
}

bool MessageCapture::contains(const QString& text) const
{
    std::lock_guard lock(messagesMutex);
    for (const QString& message : capturedMessages) {
        // A substring match: "FtpPort" matches any captured line that mentions it.
        if (message.contains(text))
            return true;
    }
    return false;
}

QStringList MessageCapture::messages() const
{
    std::lock_guard lock(messagesMutex);
    // Returns a copy taken under the lock, so the caller reads it without holding the mutex.
    return capturedMessages;
}

int freePort()
{
    QTcpServer server;
    // Port 0 lets the system choose; the server is closed on return, which frees the port again.
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

}  // namespace kdmtest

namespace kdmtest {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // At the limit the condition is checked once more, so a change during the last wait still
        // counts.
        if (std::chrono::steady_clock::now() >= end)
            return condition();
        // Running events lets queued signals and socket replies reach the code under test while
        // the test waits.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

Service panelRecord(const QString& instance, const QString& ip, const QString& port, int interfaceIndex,
                    const QMap<QString, QString>& txt)
{
    // Instance "p1" gives "p1._rpanel._tcp.local."; commandRecord gives "p1._bl._tcp.local.", the
    // same pair parseSilentCommandLine maps between.
    return Service(instance + QStringLiteral("._rpanel._tcp.local."), instance, ip, port, QString(), interfaceIndex, txt);
}

Service commandRecord(const QString& instance, const QString& ip, const QString& port)
{
    return Service(instance + QStringLiteral("._bl._tcp.local."), instance, ip, port, QString(), 0, {});
}

Service removalRecord(const QString& instance, const char* type)
{
    // The type is expected to end with a dot: "_bl._tcp." gives "p1._bl._tcp.local."; a removal
    // carries no address or port.
    return Service(instance + QLatin1Char('.') + QString::fromLatin1(type) + QStringLiteral("local."), instance,
                   QString(), QString(), QString(), 0, {});
}

}  // namespace kdmtest
