// The backend object the web front end talks to through the web channel: file
// dialogs and files as byte arrays, encrypted databases, the help file, the close
// handshake, the startup project and the JSON command protocol (`send`/`receive`).
#pragma once

#include <memory>

#include <QJsonArray>
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace lumeko::services {

class Private;

class LumekoServices : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString startupProject READ startupProject WRITE setStartupProject NOTIFY startupProjectChanged)

public:
    explicit LumekoServices(QObject* parent = nullptr);
    ~LumekoServices() override;

    QString startupProject() const;
    void setStartupProject(const QString& startupProject);

    Q_INVOKABLE QString openSaveAsDialog(QString filter);
    Q_INVOKABLE QString openFileDialog(QString filter);
    Q_INVOKABLE void closeWindow();
    Q_INVOKABLE void openHelp();
    Q_INVOKABLE bool saveFile(QString fileName, QJsonArray buffer);
    Q_INVOKABLE bool encryptAndSave(QString fileName, QString speakerDatabase, bool openAfterSave);
    Q_INVOKABLE QJsonArray loadFile(QString fileName);
    Q_INVOKABLE bool existsFile(QString fileName);
    Q_INVOKABLE void send(QVariantMap jsonData);

    // The private state (device list, discovery); for in-process tests.
    Private& privateState() { return *d; }

    // Largest file loadFile reads (HLN_MAX_FILE_BYTES, else 16 MiB); headless mode
    // lowers it to what one message can carry back to saveFile.
    qint64 maxFileBytes() const { return m_maxFileBytes; }
    void setMaxFileBytes(qint64 bytes) { m_maxFileBytes = bytes; }

signals:
    void receive(QVariantMap jsonData);
    void requestCloseWindow();
    void acknowledgeCloseWindow();
    void startupProjectChanged();

private:
    std::unique_ptr<Private> d;
    qint64 m_maxFileBytes;
};

}  // namespace lumeko::services
