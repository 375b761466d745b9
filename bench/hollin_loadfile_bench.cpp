// Cost of the editor's file calls over the web channel in headless mode: the real
// program answers "loadFile" and "saveFile" for files of 1 and 8 MiB sent by a
// WebSocket client in this process; prints per call the round-trip time, the CPU
// time the program spent on it (the time its event loop serves no one else) and
// the program's peak memory growth (VmHWM over the resident size before the call).
// Usage: hollin-loadfile-bench [--program PATH] [--sizes 1,8] [--runs 3] [--calls loadFile,saveFile]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <vector>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QWebSocket>

#include <unistd.h>

using Clock = std::chrono::steady_clock;

namespace {

// Per-MiB limits a row must stay under to print "met": CPU seconds divided by the MiB size, and
// peak MB divided by the MiB size. For example, 0.15 s CPU for 1 MiB gives 0.15 and passes, and
// 120 MB peak for 8 MiB gives 15 and passes.
constexpr double kTargetSecondsPerMiB = 0.2;
constexpr double kTargetMBPerMiB = 100.0;

// Runs the event loop until the condition holds; false when the time is up.
template <typename Condition>
bool waitFor(Condition condition, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        // Each wait is capped at 20 ms, so the deadline is checked again even when no events
        // arrive.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// Returns the first number after the key in /proc/PID/status, which for VmRSS and VmHWM is in KiB.
// Returns -1 when the file cannot be opened or the key is absent.
qint64 statusKiB(qint64 pid, const char* key) {
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key)) return line.mid(static_cast<qsizetype>(qstrlen(key))).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// User and system CPU time of the process, in seconds.
double cpuSeconds(qint64 pid) {
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return -1;
    const QByteArray text = stat.readAll();
    // Fields after the command name (which may hold blanks): state is field 3, utime 14, stime 15.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // The split starts at the state field (field 3), so utime (field 14) is index 11 and stime
    // (field 15) is index 12; at least 13 pieces are needed to read both.
    if (fields.size() < 13) return -1;
    // Clock ticks are turned into seconds by dividing by the ticks per second from sysconf.
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// Resets the process's peak resident size to its current size (Linux clear_refs 5).
void resetPeak(qint64 pid) {
    QFile refs(QString("/proc/%1/clear_refs").arg(pid));
    if (refs.open(QIODevice::WriteOnly)) refs.write("5");
}

// One headless editor and one connection to it.
class Editor {
public:
    explicit Editor(const QString& program) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
        env.insert("HLN_MAX_FILE_BYTES", QString::number(64 * 1024 * 1024));
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        // The port is taken from the program's stderr log line below rather than from this
        // argument.
        process_.start(program, {"--wsPort=65536"});
        const QRegularExpression portLine("Started WebSocket Server on port: (\\d+)");
        QByteArray log;
        quint16 port = 0;
        // Stderr accumulates across polls so a log line split over two reads still matches. The
        // wait ends early if the program exits, leaving the port at 0 and the editor not ready.
        waitFor([&] {
            log += process_.readAllStandardError();
            const auto match = portLine.match(QString::fromUtf8(log));
            if (match.hasMatch()) port = static_cast<quint16>(match.captured(1).toUInt());
            return port != 0 || process_.state() == QProcess::NotRunning;
        }, 30000);
        if (port == 0) return;
        // Only the latest text message is kept, so one call must be in flight at a time.
        QObject::connect(&socket_, &QWebSocket::textMessageReceived, [this](const QString& text) { reply_ = text; });
        socket_.open(QUrl(QString("ws://127.0.0.1:%1").arg(port)));
        if (!waitFor([&] { return socket_.state() == QAbstractSocket::ConnectedState; }, 10000)) return;
        // Web channel init message; its reply lists each published object's methods.
        const auto init = call(R"({"type":3,"id":0})", 10000);
        if (!init) return;
        // Each method entry is a [name, index] pair. Invocations address methods by that index, so
        // a missing name leaves its index at -1.
        const auto methods = QJsonDocument::fromJson(init->toUtf8())
                                 .object()["data"].toObject()["lumekoServices"].toObject()["methods"].toArray();
        for (const auto& m : methods) {
            const auto entry = m.toArray();
            if (entry.at(0).toString() == "loadFile") loadIndex_ = entry.at(1).toInt();
            if (entry.at(0).toString() == "saveFile") saveIndex_ = entry.at(1).toInt();
        }
    }
    // Aborting the socket first avoids a close handshake with a program about to be terminated.
    // Kill is used only if terminate does not end it within 10 s.
    ~Editor() {
        socket_.abort();
        process_.terminate();
        if (!process_.waitForFinished(10000)) process_.kill();
        process_.waitForFinished(5000);
    }
    bool ready() const { return loadIndex_ >= 0 && saveIndex_ >= 0; }
    qint64 pid() const { return process_.processId(); }
    int loadIndex() const { return loadIndex_; }
    int saveIndex() const { return saveIndex_; }

    std::optional<QString> call(const QString& message, int timeoutMs) {
        // Cleared first so a reply left from an earlier call is not mistaken for this one.
        reply_.reset();
        socket_.sendTextMessage(message);
        // Returns nullopt on timeout. If the connection drops, it returns whatever reply arrived,
        // possibly none.
        if (!waitFor([&] { return reply_.has_value() || socket_.state() != QAbstractSocket::ConnectedState; },
                     timeoutMs))
            return std::nullopt;
        return reply_;
    }

private:
    QProcess process_;
    QWebSocket socket_;
    std::optional<QString> reply_;
    int loadIndex_ = -1;
    int saveIndex_ = -1;
};

struct Row {
    const char* call;
    int mib;
    double seconds = -1;
    double cpu = -1;
    double peakMB = -1;
    bool ok = false;
};

// Builds a web channel invoke message (type 6) for the given method index. argsJson must already
// be a JSON array.
QString invoke(int method, const QString& argsJson, int id) {
    return QString(R"({"type":6,"object":"lumekoServices","method":%1,"args":%2,"id":%3})")
        .arg(method)
        .arg(argsJson)
        .arg(id);
}

// Compact JSON array of the bytes, as the web channel's script sends it.
QString jsonOfBytes(const QByteArray& bytes) {
    QString text;
    // Four characters per byte covers up to three digits plus a comma.
    text.reserve(bytes.size() * 4 + 2);
    text += '[';
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (i) text += ',';
        text += QString::number(static_cast<unsigned char>(bytes[i]));
    }
    text += ']';
    return text;
}

void measure(const QString& program, const QString& folder, Row& row, int runs) {
    const qint64 size = qint64(row.mib) * 1024 * 1024;
    QByteArray bytes(size, Qt::Uninitialized);
    // A fixed seed gives the same content for every run and size.
    std::mt19937 random(42);
    for (auto& b : bytes) b = static_cast<char>(random() & 0xFF);
    const QString path = folder + QString("/file-%1.bin").arg(row.mib);
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != size) return;
    }
    const bool save = qstrcmp(row.call, "saveFile") == 0;
    const QString pathJson = QString::fromUtf8(QJsonDocument(QJsonArray{path}).toJson(QJsonDocument::Compact));
    // saveFile gets [target path, byte array] and writes beside the input as ".saved". loadFile
    // gets just [source path].
    const QString message =
        save ? QString(R"(["%1",%2])").arg(path + ".saved", jsonOfBytes(bytes)) : pathJson;
    std::vector<double> seconds, cpu;
    double peakMB = 0;
    // Any failure returns early with row.ok still false, and main prints "failed".
    for (int run = 0; run < runs; ++run) {
        // A fresh program per run, so that the peak belongs to this call alone.
        Editor editor(program);
        if (!editor.ready()) return;
        // Handles pending events so startup work is not counted in the call's CPU or peak.
        QCoreApplication::processEvents();
        // Order matters: resident size is read first, the peak is then reset to it, and CPU and
        // the clock start last. Peak growth therefore starts from the same baseline.
        const qint64 before = statusKiB(editor.pid(), "VmRSS:");
        resetPeak(editor.pid());
        const double cpuBefore = cpuSeconds(editor.pid());
        const auto start = Clock::now();
        const auto reply = editor.call(invoke(save ? editor.saveIndex() : editor.loadIndex(), message, run + 1), 600000);
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        cpu.push_back(cpuSeconds(editor.pid()) - cpuBefore);
        const qint64 peak = statusKiB(editor.pid(), "VmHWM:");
        if (!reply) return;
        const auto data = QJsonDocument::fromJson(reply->toUtf8()).object()["data"];
        // A save counts as correct when data is true. A load counts when data is an array with one
        // element per byte: 1048576 for 1 MiB.
        if (save ? !data.toBool() : data.toArray().size() != size) return;
        // The largest growth over all runs is kept, not the median.
        peakMB = std::max(peakMB, double(peak - before) / 1024.0);
    }
    // Median by sorting and taking index size/2. With 3 runs that is the middle value; with 2 runs
    // it is the larger one.
    std::sort(seconds.begin(), seconds.end());
    std::sort(cpu.begin(), cpu.end());
    row.seconds = seconds[seconds.size() / 2];
    row.cpu = cpu[cpu.size() / 2];
    row.peakMB = peakMB;
    row.ok = true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString program = HOLLIN_PROGRAM;
    QList<int> sizes{1, 8};
    int runs = 3;
    QStringList calls{"loadFile", "saveFile"};
    const QStringList args = QCoreApplication::arguments();
    // Arguments are read as key/value pairs. An unknown key skips its value, and a trailing key
    // without a value is ignored.
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--program") program = args[i + 1];
        else if (args[i] == "--runs") runs = std::max(1, args[i + 1].toInt());
        else if (args[i] == "--calls") calls = args[i + 1].split(',');
        else if (args[i] == "--sizes") {
            sizes.clear();
            for (const QString& s : args[i + 1].split(',')) sizes.push_back(s.toInt());
        }
    }
    // Generated input and ".saved" files go here and are removed when the directory object is
    // destroyed at exit.
    QTemporaryDir folder;
    std::printf("hollin %s\nmedian of %d runs; round trip as the client sees it; program CPU = the editor's own time"
                " for the call;\npeak = growth of the editor's VmHWM over its VmRSS before the call\n",
                qPrintable(program), runs);
    std::printf("%-9s %4s %11s %14s %13s %8s %11s  %s\n", "call", "MiB", "round trip s", "program CPU s",
                "CPU s per MiB", "peak MB", "MB per MiB", "target (< 0.2 s, < 100 MB per MiB)");
    // Calls always run loadFile before saveFile, whatever order --calls gives; the list only
    // filters.
    for (const char* call : {"loadFile", "saveFile"}) {
        if (!calls.contains(call)) continue;
        for (int mib : sizes) {
            Row row{call, mib};
            measure(program, folder.path(), row, runs);
            if (!row.ok) {
                std::printf("%-9s %4d   failed\n", call, mib);
                continue;
            }
            // Both per-MiB figures must be under their targets for "met". For example, 8 MiB with
            // 2.4 s CPU gives 0.3 s per MiB, which prints "MISSED".
            const double sPerMiB = row.cpu / mib, mbPerMiB = row.peakMB / mib;
            std::printf("%-9s %4d %11.3f %14.3f %13.3f %8.1f %11.1f  %s\n", call, mib, row.seconds, row.cpu, sPerMiB,
                        row.peakMB, mbPerMiB,
                        sPerMiB < kTargetSecondsPerMiB && mbPerMiB < kTargetMBPerMiB ? "met" : "MISSED");
        }
    }
    return 0;
}
