// Client application base: window, LNP connection and keyword traffic.
#include "lumeko/client/GuiApplication.h"

#include <deque>
#include <mutex>
#include <utility>

#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include "lumeko/framework/Trace.h"

namespace lumeko::client {

namespace {
// This caps both traffic_ and the mailbox of events from other threads.
constexpr int kTrafficLines = 40;
// A line of the traffic list shows the start of a message, so large values cost the window
// nothing (the list keeps no more than kTrafficLines of them).
constexpr qsizetype kTrafficLineChars = 300;
// The window's list of traffic follows at most this often.
constexpr int kStateIntervalMs = 50;

// The part of a message that a line of the traffic list shows.
QString trafficText(const QString& text) {
    // For example, a 1000-character message shows as its first 300 characters followed by "...
    // (1000 characters)".
    if (text.size() <= kTrafficLineChars) return text;
    return text.left(kTrafficLineChars) + QStringLiteral("... (%1 characters)").arg(text.size());
}
}  // namespace

// Events may arrive on any thread, also while the application goes away. What the window
// does with an event is to count it and show it among the last kTrafficLines: the mailbox
// keeps just that, so however fast events come, it holds no more than kTrafficLines short
// texts, and the window takes them in one go.
struct GuiApplication::EventSink {
    // This is a copy of the name, so a callback can trace without touching the application, which
    // may already be gone.
    std::string traceName;
    std::mutex mutex;
    // The destructor sets this to null under the mutex; a callback checks it before it posts
    // anything.
    GuiApplication* app = nullptr;
    // The count of events since the last drain, kept in full even though recent holds at most
    // kTrafficLines.
    quint64 count = 0;
    std::deque<QString> recent;
    // It keeps at most one drainEvents queued at a time, and drainEvents clears it under the lock.
    bool drainPosted = false;
};

GuiApplication::GuiApplication(int& argc, char** argv, QString traceName, QString title, bool offersSelection)
    : QGuiApplication(argc, argv),
      traceName_(std::move(traceName)),
      title_(std::move(title)),
      offersSelection_(offersSelection),
      connection_(QSharedPointer<ConnectionEntity>::create()),
      sink_(std::make_shared<EventSink>()) {
    // Only the application holds the sink strongly; callbacks keep a weak_ptr, so they can outlive
    // the application.
    sink_->app = this;
    sink_->traceName = traceName_.toStdString();
    model_.add(connection_);
    // The timer is single-shot and trafficChanged starts it only when idle. Many traffic lines
    // within 50 ms therefore give one stateChanged.
    stateTimer_ = new QTimer(this);
    stateTimer_->setSingleShot(true);
    stateTimer_->setInterval(kStateIntervalMs);
    connect(stateTimer_, &QTimer::timeout, this, &GuiApplication::stateChanged);
    lnp_ = new QTcpSocket(this);
    // What the socket reads ahead is one line at most: a longer one is refused in readLnp.
    lnp_->setReadBufferSize(kMaxLnpLineBytes);
    lnpRetry_ = new QTimer(this);
    lnpRetry_->setSingleShot(true);
    lnpRetry_->setInterval(kRetryMs);
    connect(lnpRetry_, &QTimer::timeout, this, &GuiApplication::connectLnp);
    connect(lnp_, &QTcpSocket::connected, this, [this] {
        // Every new connection sends {"hello": title} as one compact line; the server's welcome
        // reply is handled in readLnp.
        lnp_->write(QJsonDocument(QJsonObject{{"hello", title_}}).toJson(QJsonDocument::Compact) + "\n");
    });
    connect(lnp_, &QTcpSocket::readyRead, this, &GuiApplication::readLnp);
    // After an error, sendKeyword stops using LNP and connectLnp runs again after kRetryMs;
    // connectLnp aborts the old socket first.
    connect(lnp_, &QTcpSocket::errorOccurred, this, [this] {
        lnpWelcomed_ = false;
        setStatus("LNP endpoint not reachable (" + lnp_->errorString() + "), retrying");
        lnpRetry_->start();
    });
    keywordSocket_ = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    // An oversized frame or message makes Qt close the socket; aboutToClose logs it and
    // disconnected leads to the retry.
    keywordSocket_->setMaxAllowedIncomingFrameSize(kMaxKeywordMessageBytes);
    keywordSocket_->setMaxAllowedIncomingMessageSize(kMaxKeywordMessageBytes);
    keywordRetry_ = new QTimer(this);
    keywordRetry_->setSingleShot(true);
    keywordRetry_->setInterval(kRetryMs);
    // The retry runs only while a URL is set, so clearing keywordUrl_ ends the retries.
    connect(keywordRetry_, &QTimer::timeout, this, [this] {
        if (!keywordUrl_.isEmpty()) keywordSocket_->open(QUrl(keywordUrl_));
    });
    connect(keywordSocket_, &QWebSocket::connected, this, [this] {
        keywordClosing_ = false;
        setStatus("keyword service connected");
        qInfo() << "keyword service connected:" << keywordSocket_->requestUrl().toString();
        sendKeyword(helloMessage());
    });
    connect(keywordSocket_, &QWebSocket::textMessageReceived, this,
            [this](const QString& text) { receiveEvent("event", text); });
    // An error starts a retry only while a URL is set; an abort made on purpose clears the URL
    // first.
    connect(keywordSocket_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this] {
        setStatus("keyword service not reachable: " + keywordSocket_->errorString());
        if (!keywordUrl_.isEmpty()) keywordRetry_->start();
    });
    connect(keywordSocket_, &QWebSocket::disconnected, this, &GuiApplication::keywordDropped);
    // The close code is current only here: afterwards it stays until the next close.
    connect(keywordSocket_, &QWebSocket::aboutToClose, this, [this] {
        // Signalled more than once for one close.
        if (std::exchange(keywordClosing_, true)) return;
        // Only the too-much-data close is logged here; any other close just retries through
        // keywordDropped.
        if (keywordSocket_->closeCode() != QWebSocketProtocol::CloseCodeTooMuchData) return;
        qWarning().noquote() << "keyword service" << keywordUrl_ << "sent a message larger than"
                             << kMaxKeywordMessageBytes << "bytes (" + keywordSocket_->closeReason() +
                                                               ") - connection closed, connecting again";
    });
    // The last part of the trace name forms the call, so a trace name "a::B" traces "a::B::B".
    trace("::" + traceName_.section("::", -1));
}

// The link from the sink is cut first, so a callback running on another thread stops posting to an
// object that is going away.
GuiApplication::~GuiApplication() {
    {
        std::lock_guard lock(sink_->mutex);
        sink_->app = nullptr;
    }
    // The sockets go with the base class: what they signal then must not reach this one.
    keywordUrl_.clear();
    keywordSocket_->disconnect(this);
    lnp_->disconnect(this);
    // The engine goes before the base class, so QML no longer refers to this object.
    engine_.reset();
    trace("::~" + traceName_.section("::", -1));
}

void GuiApplication::trace(const QString& call) const { lumeko::framework::trace((traceName_ + call).toStdString()); }

bool GuiApplication::tracing() const { return lumeko::framework::tracing(); }

EntityModel* GuiApplication::entityModel() { return &model_; }

// The engine is built only here. Objects published before exec are set on it now, and later ones
// are set by publishObject.
int GuiApplication::exec() {
    trace("::exec");
    engine_ = std::make_unique<QQmlApplicationEngine>();
    engine_->rootContext()->setContextProperty("clientApplication", this);
    for (auto it = published_.cbegin(); it != published_.cend(); ++it)
        engine_->rootContext()->setContextProperty(it.key(), it.value().data());
    // A window that fails to load gives -1 without running the event loop.
    engine_->load(QUrl(QStringLiteral("qrc:/lumeko/client/ClientWindow.qml")));
    if (engine_->rootObjects().isEmpty()) {
        qWarning() << "the client window could not be loaded";
        engine_.reset();
        return -1;
    }
    trace("::exec window shown");
    const int code = QGuiApplication::exec();
    engine_.reset();
    trace("::exec returned " + QString::number(code));
    return code;
}

void GuiApplication::showSplashScreen() {
    trace("::showSplashScreen");
    setStatus("starting");
}

void GuiApplication::setLnpEndpoint(const QString& endpoint) {
    trace("::setLnpEndpoint " + endpoint);
    endpoint_ = endpoint;
    connection_->setEndpoint(endpoint);
    // The old connection and any pending retry are stopped before parsing, so a refused endpoint
    // leaves nothing connecting.
    lnpRetry_->stop();
    lnp_->abort();
    static const QRegularExpression form(QStringLiteral("^tcp://([^:/]+):(\\d{1,5})$"));
    const auto match = form.match(endpoint);
    const uint port = match.hasMatch() ? match.captured(2).toUInt() : 0;
    if (port == 0 || port > 65535) {
        setStatus("LNP endpoint has no port: " + endpoint);
        qWarning() << "LNP endpoint without a usable port:" << endpoint;
        return;
    }
    lnpHost_ = match.captured(1) == "*" ? QStringLiteral("127.0.0.1") : match.captured(1);
    lnpPort_ = static_cast<quint16>(port);
    connectLnp();
}

void GuiApplication::connectLnp() {
    // Nothing happens until an endpoint with a usable port has been set.
    if (lnpPort_ == 0) return;
    lnp_->abort();
    lnp_->connectToHost(lnpHost_, lnpPort_);
}

// Only complete lines are taken; a partial line waits for more data. The read buffer holds
// kMaxLnpLineBytes, so if it is still that full after all lines are taken, it holds part of one
// overlong line, and the connection is dropped.
void GuiApplication::readLnp() {
    while (lnp_->canReadLine()) {
        // A line that is not a JSON object gives an empty object and is ignored.
        const QJsonObject line = QJsonDocument::fromJson(lnp_->readLine().trimmed()).object();
        if (line.contains("welcome")) {
            lnpWelcomed_ = true;
            setStatus("connected to " + line.value("welcome").toString());
            qInfo() << "LNP connected to" << endpoint_ << "server" << line.value("welcome").toString();
            trace("::LNP welcome " + line.value("welcome").toString());
            // After the welcome, the hello keyword message goes out wrapped as {"keyword": ...}.
            const QByteArray keyword = QJsonDocument(QJsonObject{{"keyword", helloMessage()}}).toJson(QJsonDocument::Compact);
            lnp_->write(keyword + "\n");
            addTraffic("LNP sent ", helloMessage());
        } else if (line.contains("keywordEvent")) {
            receiveEvent("LNP event", line.value("keywordEvent").toString());
        }
    }
    // The read buffer holds kMaxLnpLineBytes: full without a line break, the line is too long.
    if (lnp_->bytesAvailable() >= kMaxLnpLineBytes)
        lnpDropped(QStringLiteral("a line longer than %1 bytes").arg(kMaxLnpLineBytes));
}

void GuiApplication::lnpDropped(const QString& why) {
    qWarning().noquote() << "LNP endpoint" << endpoint_ << "sent" << why << "- connection closed, connecting again";
    lnpWelcomed_ = false;
    lnp_->abort();
    setStatus("LNP connection closed (" + why + "), retrying");
    lnpRetry_->start();
}

// An empty URL means the WebSocket was stopped on purpose or replaced by the in-process service,
// so no retry follows.
void GuiApplication::keywordDropped() {
    if (keywordUrl_.isEmpty()) return;
    setStatus("keyword service connection lost, connecting again");
    keywordRetry_->start();
}

void GuiApplication::setKeywordServiceUrl(const QString& url) {
    trace("::setKeywordServiceUrl " + url);
    // Clearing send_ keeps sendKeyword from falling back to an in-process sender set before.
    send_ = nullptr;
    endpoint_ = url;
    connection_->setEndpoint(url);
    keywordUrl_.clear();  // what the abort signals is no drop
    keywordRetry_->stop();
    keywordSocket_->abort();
    keywordUrl_ = url;
    setStatus("connecting to keyword service");
    keywordSocket_->open(QUrl(url));
}

void GuiApplication::setKeywordServiceInProcess(Send send, Subscribe subscribe) {
    trace("::setKeywordServiceInProcess");
    keywordUrl_.clear();
    keywordRetry_->stop();
    keywordSocket_->abort();
    send_ = std::move(send);
    // The shown endpoint changes only for applications that offer a selection.
    if (offersSelection_) {
        endpoint_ = QStringLiteral("in process");
        connection_->setEndpoint(endpoint_);
    }
    std::weak_ptr<EventSink> weak = sink_;
    // This callback may run on any thread, and after the application is gone. Locking the weak
    // pointer keeps the sink alive, and the null check of app under the mutex keeps the
    // application from being used once it is destroyed.
    EventCallback callback = [weak](const std::string& event) {
        auto sink = weak.lock();
        if (!sink) return;
        const QString text = QString::fromStdString(event);
        // The trace happens outside the lock and uses the sink's copy of the name.
        if (lumeko::framework::tracing()) lumeko::framework::trace(sink->traceName + "::event " + event);
        // The text is cut before the lock is taken, so the lock is held only briefly.
        const QString shown = trafficText(text);
        std::lock_guard lock(sink->mutex);
        if (!sink->app) return;
        ++sink->count;
        sink->recent.push_back(shown);
        // Only the last kTrafficLines texts are kept, while count still grows by every event.
        if (sink->recent.size() > static_cast<std::size_t>(kTrafficLines)) sink->recent.pop_front();
        if (sink->drainPosted) return;
        sink->drainPosted = true;
        // The drain is queued to the thread of the application object; events arriving until it
        // runs only join the mailbox.
        QMetaObject::invokeMethod(sink->app, [app = sink->app] { app->drainEvents(); }, Qt::QueuedConnection);
    };
    // A throwing subscribe is logged, and setup continues with the hello message.
    try {
        if (subscribe) subscribe(callback);
    } catch (const std::exception& e) {
        qWarning() << "keyword subscription failed:" << e.what();
    }
    setStatus("keyword service in process");
    // The socket was aborted, so the hello goes through send_ when it is set; otherwise it goes
    // through LNP after a welcome, or is listed as not sent.
    sendKeyword(helloMessage());
}

void GuiApplication::publishObject(const QString& name, QObject* object) {
    trace("::publishObject " + name);
    // The name is kept so that exec can set it on an engine made later; the QPointer gives null if
    // the object has been deleted.
    published_.insert(name, object);
    if (engine_) engine_->rootContext()->setContextProperty(name, object);
}

// Messages are routed in this order: the WebSocket if connected, then the in-process send_, then
// LNP once welcomed. Otherwise the message is only listed as not sent. If send_ throws, the
// message is not listed as sent.
void GuiApplication::sendKeyword(const QString& message) {
    try {
        if (keywordSocket_->state() == QAbstractSocket::ConnectedState) {
            keywordSocket_->sendTextMessage(message);
        } else if (send_) {
            send_(message.toStdString());
        } else if (lnpWelcomed_) {
            lnp_->write(QJsonDocument(QJsonObject{{"keyword", message}}).toJson(QJsonDocument::Compact) + "\n");
        } else {
            addTraffic("not sent (no keyword service) ", message);
            return;
        }
        addTraffic("sent ", message);
    } catch (const std::exception& e) {
        qWarning() << "keyword message failed:" << e.what();
    }
}

// For a title "Panel" this gives {"method":"set","keyword":"store/client","value":"Panel"}.
QString GuiApplication::helloMessage() const {
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{"method", "set"}, {"keyword", "store/client"}, {"value", title_}})
            .toJson(QJsonDocument::Compact));
}

// Events on the application's own thread are counted and listed one at a time, without the
// mailbox.
void GuiApplication::receiveEvent(const QString& source, const QString& event) {
    if (tracing()) trace("::" + source + " " + event);
    connection_->countEvent();
    addTraffic(source + " ", event);
}

// The mailbox is emptied under the lock and worked off outside it. The count becomes as many
// countEvent calls, so the number of events seen stays exact.
void GuiApplication::drainEvents() {
    quint64 count = 0;
    std::deque<QString> recent;
    {
        std::lock_guard lock(sink_->mutex);
        count = std::exchange(sink_->count, 0);
        recent.swap(sink_->recent);
        sink_->drainPosted = false;
    }
    for (quint64 i = 0; i < count; ++i) connection_->countEvent();
    // The list is trimmed to kTrafficLines after the whole batch has been appended.
    for (const QString& text : recent) traffic_.append(QStringLiteral("event ") + text);
    while (traffic_.size() > kTrafficLines) traffic_.removeFirst();
    trafficChanged();
}

void GuiApplication::addTraffic(const QString& prefix, const QString& text) {
    traffic_.append(prefix + trafficText(text));
    while (traffic_.size() > kTrafficLines) traffic_.removeFirst();
    trafficChanged();
}

void GuiApplication::trafficChanged() {
    // A running timer means a stateChanged is already pending.
    if (!stateTimer_->isActive()) stateTimer_->start();
}

void GuiApplication::setStatus(const QString& status) {
    status_ = status;
    connection_->setStatus(status);
    // Status changes signal at once, without the traffic throttle.
    emit stateChanged();
}

}  // namespace lumeko::client
