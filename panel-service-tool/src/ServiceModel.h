// The panel list: one row per panel, its settings as properties, and the panel commands.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractTableModel>
#include <QList>
#include <QString>

#include "Helper.h"
#include "LocalAddress.h"
#include "Service.h"
#include "ToolSettings.h"

namespace fineftp {
class FtpServer;
}
namespace lumeko::devices::mdns {
class Mdns;
}

class ServiceModel : public QAbstractTableModel {
    Q_OBJECT
    Q_PROPERTY(bool imagefound READ imagefound NOTIFY imagefoundChanged)
    Q_PROPERTY(QString firmwarepath READ firmwarepath NOTIFY firmwarepathChanged)
    Q_PROPERTY(QString firmwarefile READ firmwarefile WRITE setFirmwarefile NOTIFY firmwarefileChanged)
    Q_PROPERTY(QString localipaddress READ localipaddress NOTIFY localipaddressChanged)
    Q_PROPERTY(QString userdefinedcommand READ userdefinedcommand NOTIFY userdefinedcommandChanged)
    // Why the image server is not serving, or why panels will not find it; empty when all is well.
    Q_PROPERTY(QString ftpstatus READ ftpstatus NOTIFY ftpstatusChanged)
    // The maker's firmware-update page that "Check for Updates" opens.
    Q_PROPERTY(QString firmwareupdateurl READ firmwareupdateurl CONSTANT)

public:
    enum Role {
        FullServiceNameRole = Qt::UserRole + 1,  // 257
        ServiceNameRole,
        NameRole,
        IpRole,
        PortRole,
        VersionRole,
        UpdatableRole,
        SelectedRole,
        BusyRole,
    };
    static constexpr int kColumns = 5;

    explicit ServiceModel(lumeko::devices::mdns::Mdns* browser, QObject* parent = nullptr);
    // With the machine's interfaces and host name given (tests).
    ServiceModel(lumeko::devices::mdns::Mdns* browser, const QList<InterfaceInfo>& interfaces,
                 const QString& hostName, QObject* parent = nullptr);
    ~ServiceModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool imagefound() const;
    QString firmwarepath() const;
    QString firmwarefile() const;
    void setFirmwarefile(const QString& url);
    QString localipaddress() const;
    QString userdefinedcommand() const;
    QString ftpstatus() const;
    QString firmwareupdateurl() const { return settings_.firmwareUpdateUrl; }

    // The tool is ending: running panel commands stop where they are and send nothing more; no
    // command starts any more. The destructor does it too.
    void stopCommands();
    // Asks the browser for the panels' service types (and the optional ones switched on).
    void browse();
    // The command-line update target; an empty name switches the check off.
    void setSilentTarget(const QString& servicename);
    QString silentTarget() const { return silentServiceName_; }
    // The stored package folder and file name (not their URL forms).
    QString firmwareFolder() const { return firmwarepath_; }
    QString firmwareFileName() const { return firmwarefile_; }
    void setFirmwareLocation(const QString& folder, const QString& file);
    const QList<Service>& rows() const { return rows_; }
    int localInterfaceIndex() const { return localInterfaceIndex_; }
    int serverInstances() const { return settings_.serverInstances; }
    // Threads the image server runs on; 0 when it did not start.
    std::size_t imageServerThreads() const;
    std::chrono::milliseconds commandTimeout() const { return settings_.commandTimeout; }
    std::chrono::milliseconds installTimeout() const { return settings_.installTimeout; }
    // The image-update text sent to panels.
    std::string imageUpdateJson() const;

    Q_INVOKABLE void addService(const Service& record);
    Q_INVOKABLE Service updateService(const Service& record);
    Q_INVOKABLE void removeService(const Service& record);
    Q_INVOKABLE void restart();
    Q_INVOKABLE void updateApplication();
    // Installs the package on one panel; false when nothing started (package unusable, panel busy).
    Q_INVOKABLE bool updateApplicationOnTestmachineSilently(Service& record);
    Q_INVOKABLE void updateImage();
    Q_INVOKABLE void rebootPanel();
    Q_INVOKABLE void restartApp();
    Q_INVOKABLE void openSettings();
    Q_INVOKABLE void closeDialogs();
    Q_INVOKABLE void userCommand();
    Q_INVOKABLE void clearAll();
    Q_INVOKABLE void selectAll();
    Q_INVOKABLE void onUserSelect(const QString& servicename, bool selected);
    Q_INVOKABLE void entryUpdated(const QString& servicename, const QString& message);
    Q_INVOKABLE void checkImageLocation();

signals:
    void firmwarefileChanged();
    void firmwarepathChanged();
    void imagefoundChanged();
    void localipaddressChanged();
    void userdefinedcommandChanged();
    void ftpstatusChanged();
    // The command-line target's command service has appeared (once); carries the row's copy.
    void silentTargetAppeared(const Service& row);

private:
    using Command = std::function<bool(Helper&, const std::string& endpoint, const Helper::Progress&)>;

    void startFtpServer();
    void startOnTargets(const Command& command, bool clearsVersion = false);
    std::shared_future<bool> startTask(const Service& row, const Command& command, bool logReboot = false);
    Helper::Progress progressFor(const QString& servicename, bool logReboot);
    void rowChanged(int row);
    int findRow(const QString& servicename) const;
    void retire(const Service& row);

    lumeko::devices::mdns::Mdns* browser_;
    ToolSettings settings_;
    Helper helper_;  // declared before the rows: destroyed after every task has ended
    std::unique_ptr<fineftp::FtpServer> ftp_;
    QList<Service> rows_;
    std::vector<std::shared_future<bool>> retired_;  // tasks of removed rows, still running
    QString firmwarepath_;
    QString firmwarefile_;
    QString localipaddress_;
    QString userdefinedcommand_;
    QString ftpstatus_;
    QString silentServiceName_;
    int localInterfaceIndex_ = 0;
};
