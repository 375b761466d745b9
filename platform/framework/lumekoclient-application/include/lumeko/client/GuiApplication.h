// The client application base: a Qt application whose window shows where it is connected
// and the keyword traffic it sees.
// Limits towards its peers (a server can be wrong or hostile too): a line from the LNP
// endpoint is at most kMaxLnpLineBytes, a keyword WebSocket message or frame at most
// kMaxKeywordMessageBytes. A larger one is logged, the connection closed, and the client
// connects again kRetryMs later, as after any other drop. Events that arrive from other
// threads (the in-process keyword service) wait in a mailbox that keeps their number and
// the last lines the window shows, so a flood costs the window a bounded amount.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QGuiApplication>
#include <QHash>
#include <QPointer>
#include <QStringList>

#include "lumeko/client/Entity.h"

class QQmlApplicationEngine;
class QTcpSocket;
class QTimer;
class QWebSocket;

namespace lumeko::client {

class GuiApplication : public QGuiApplication {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString endpoint READ endpoint NOTIFY stateChanged)
    Q_PROPERTY(QString status READ status NOTIFY stateChanged)
    Q_PROPERTY(QStringList traffic READ traffic NOTIFY stateChanged)
    Q_PROPERTY(bool offersSelection READ offersSelection CONSTANT)

public:
    using Send = std::function<void(const std::string& message)>;
    using EventCallback = std::function<void(const std::string& event)>;
    using Subscribe = std::function<void(EventCallback callback)>;

    static constexpr qint64 kMaxLnpLineBytes = 1 << 20;
    static constexpr qint64 kMaxKeywordMessageBytes = 4 << 20;
    static constexpr int kRetryMs = 500;

    GuiApplication(int& argc, char** argv, QString traceName, QString title, bool offersSelection = false);
    ~GuiApplication() override;

    virtual EntityModel* entityModel();

    // Shows the window and runs the event loop; the window goes when the loop ends.
    int exec();
    void showSplashScreen();
    // Server endpoint "tcp://host:port"; an endpoint without a port is refused with a warning.
    void setLnpEndpoint(const QString& endpoint);
    // Keyword service at a WebSocket URL.
    void setKeywordServiceUrl(const QString& url);
    // Keyword service in process: messages go out through send; subscribe is called once
    // with the callback that takes the service's events (from any thread).
    void setKeywordServiceInProcess(Send send, Subscribe subscribe);
    // Makes the object known to the window's QML under the name.
    void publishObject(const QString& name, QObject* object);

    Q_INVOKABLE void sendKeyword(const QString& message);

    QString title() const { return title_; }
    QString endpoint() const { return endpoint_; }
    QString status() const { return status_; }
    QStringList traffic() const { return traffic_; }
    bool offersSelection() const { return offersSelection_; }

signals:
    void stateChanged();

protected:
    void trace(const QString& call) const;
    // False when trace lines go nowhere: costly lines need not be built.
    bool tracing() const;

private:
    struct EventSink;
    void receiveEvent(const QString& source, const QString& event);
    // Takes what the mailbox collected since the last time.
    void drainEvents();
    // The window learns of traffic at most once per kStateIntervalMs.
    void trafficChanged();
    void lnpDropped(const QString& why);
    void keywordDropped();
    // Adds prefix and text to the traffic list, the text cut to a bounded length.
    void addTraffic(const QString& prefix, const QString& text);
    void setStatus(const QString& status);
    void connectLnp();
    void readLnp();
    QString helloMessage() const;

    QString traceName_;
    QString title_;
    bool offersSelection_;
    QString endpoint_;
    QString status_;
    QStringList traffic_;
    EntityModel model_;
    QSharedPointer<ConnectionEntity> connection_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    QHash<QString, QPointer<QObject>> published_;
    QTcpSocket* lnp_ = nullptr;
    QTimer* lnpRetry_ = nullptr;
    QString lnpHost_;
    quint16 lnpPort_ = 0;
    bool lnpWelcomed_ = false;
    QTimer* stateTimer_ = nullptr;
    QWebSocket* keywordSocket_ = nullptr;
    QTimer* keywordRetry_ = nullptr;
    QString keywordUrl_;
    bool keywordClosing_ = false;
    Send send_;
    std::shared_ptr<EventSink> sink_;
};

}  // namespace lumeko::client
