// The panel list: rows merged from the two mDNS services of each panel, settings and image server.
#include "ServiceModel.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QUrl>

#include <fineftp/server.h>

// Hands the real interfaces and host name to the other constructor, which does all the work.
ServiceModel::ServiceModel(lumeko::devices::mdns::Mdns* browser, QObject* parent)
    : ServiceModel(browser, machineInterfaces(), QHostInfo::localHostName(), parent)
{
}

// helper_ is built from settings_, which works because settings_ is declared before helper_ and
// members are initialized in declaration order.
ServiceModel::ServiceModel(lumeko::devices::mdns::Mdns* browser, const QList<InterfaceInfo>& interfaces,
                           const QString& hostName, QObject* parent)
    : QAbstractTableModel(parent), browser_(browser), settings_(ToolSettings::read()),
      helper_(settings_.commandTimeout, settings_.installTimeout)
{
    firmwarepath_ = settings_.firmwarePath;
    firmwarefile_ = settings_.firmwareFile;
    userdefinedcommand_ = settings_.userDefinedCommand;

    // Chosen once per model; later interface changes do not move the announced address or the
    // interface rows are compared with.
    const LocalAddress local = chooseLocalAddress(interfaces, settings_.useIp, settings_.includeWifi, hostName);
    localipaddress_ = local.address;
    localInterfaceIndex_ = local.interfaceIndex;
    if (local.found)
        emit localipaddressChanged();

    // So that the file dialog opens in the package folder and the image folder is there to fill.
    ensureFolder(settings_.firmwarePath);
    ensureFolder(settings_.imageFolder);
    // Started after localipaddress_ is set, because imageServerWarning compares the server's
    // address with it.
    startFtpServer();
}

ServiceModel::~ServiceModel()
{
    // Blocked sends and receives fail at once, pauses end and no task sends anything more (an image
    // update goes no further once its image server is gone); then every task can be waited for.
    stopCommands();
    if (ftp_)
        ftp_->stop();
    for (const Service& row : rows_) {
        if (row.task.valid())
            row.task.wait();
    }
    // Tasks of rows already removed are waited for as well, so no task outlives helper_.
    for (const auto& task : retired_)
        task.wait();
}

void ServiceModel::stopCommands()
{
    helper_.shutdown();
}

void ServiceModel::startFtpServer()
{
    const std::string address = settings_.ftpAddress.toStdString();
    ftp_ = std::make_unique<fineftp::FtpServer>(address, static_cast<std::uint16_t>(settings_.ftpPort));
    const bool added = ftp_->addUser(settings_.ftpUser.toStdString(), settings_.ftpPassword.toStdString(),
                                     settings_.imageFolder.toStdString(), static_cast<fineftp::Permission>(33));
    // Three outcomes set ftpstatus_: the account was refused, the server did not start, or it
    // started where panels will not look; an empty status emits nothing.
    if (!added) {
        ftpstatus_ = QStringLiteral("Image server: account \"%1\" cannot be added").arg(settings_.ftpUser);
    } else if (!ftp_->start(static_cast<std::size_t>(settings_.serverInstances))) {
        ftpstatus_ = QStringLiteral("Image server: port %1 cannot be opened").arg(settings_.ftpPort);
    } else {
        ftpstatus_ = imageServerWarning(settings_.ftpAddress, settings_.ftpPort, localipaddress_);
    }
    if (!ftpstatus_.isEmpty()) {
        qWarning().noquote() << ftpstatus_;
        emit ftpstatusChanged();
    }
}

std::size_t ServiceModel::imageServerThreads() const
{
    return ftp_ ? ftp_->getThreadCount() : 0;
}

int ServiceModel::rowCount(const QModelIndex& parent) const
{
    // A flat table: only the invisible root has children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ServiceModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumns;
}

QVariant ServiceModel::data(const QModelIndex& index, int role) const
{
    // The column is never read; every column of a row gives the same values and the view chooses
    // by role, so roles not listed below, Qt::DisplayRole among them, give an empty QVariant.
    if (!index.isValid() || index.row() < 0 || index.row() >= rows_.size())
        return {};
    const Service& row = rows_.at(index.row());
    switch (role) {
    case FullServiceNameRole: return row.fullservicename;
    case ServiceNameRole: return row.servicename;
    case NameRole: return row.name;
    case IpRole: return row.ip;
    case PortRole: return row.port;
    case VersionRole: return row.version();
    case UpdatableRole: return row.updatable();
    case SelectedRole: return row.selected;
    case BusyRole: return row.busy;
    default: return {};
    }
}

QVariant ServiceModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Sized by kColumns, so the header list and columnCount stay the same length.
    static const char* const kHeaders[kColumns] = {"Service", "Name", "Version", "Ip Address", "State"};
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= kColumns)
        return {};
    return QString::fromLatin1(kHeaders[section]);
}

QHash<int, QByteArray> ServiceModel::roleNames() const
{
    return {{FullServiceNameRole, "fullservicename"},
            {ServiceNameRole, "servicename"},
            {NameRole, "name"},
            {IpRole, "ip"},
            {PortRole, "port"},
            {VersionRole, "version"},
            {UpdatableRole, "updatable"},
            {SelectedRole, "selected"},
            {BusyRole, "busy"},
            {Qt::DisplayRole, "display"}};
}

bool ServiceModel::imagefound() const
{
    // The marker file is looked for on each read; checkImageLocation only emits the notification
    // so views read it again.
    return QFile::exists(imageMarkerFile(settings_.imageFolder));
}

QString ServiceModel::firmwarepath() const
{
    return QUrl::fromLocalFile(firmwarepath_).toString();
}

QString ServiceModel::firmwarefile() const
{
    return QUrl::fromLocalFile(firmwarefile_).toString();
}

void ServiceModel::setFirmwarefile(const QString& url)
{
    // The dialog's URL is split into an absolute folder and a file name, which updateApplication
    // joins again with "/".
    const QFileInfo file(QUrl(url).toLocalFile());
    firmwarepath_ = file.absolutePath();
    firmwarefile_ = file.fileName();
    storeFirmware(firmwarepath_, firmwarefile_);
    emit firmwarefileChanged();
}

// Unlike setFirmwarefile, nothing is stored and no signal is emitted.
void ServiceModel::setFirmwareLocation(const QString& folder, const QString& file)
{
    firmwarepath_ = folder;
    firmwarefile_ = file;
}

QString ServiceModel::localipaddress() const
{
    return localipaddress_;
}

QString ServiceModel::userdefinedcommand() const
{
    return userdefinedcommand_;
}

QString ServiceModel::ftpstatus() const
{
    return ftpstatus_;
}

void ServiceModel::setSilentTarget(const QString& servicename)
{
    silentServiceName_ = servicename;
}

// Linear search by instance name; the first match is returned, -1 when none.
int ServiceModel::findRow(const QString& servicename) const
{
    for (int i = 0; i < rows_.size(); ++i) {
        if (rows_.at(i).servicename == servicename)
            return i;
    }
    return -1;
}

void ServiceModel::rowChanged(int row)
{
    emit dataChanged(index(row, 0), index(row, kColumns - 1));
}

Service ServiceModel::updateService(const Service& record)
{
    // An existing row is merged in place; otherwise a new row is filled and appended inside
    // begin/endInsertRows so views see the insert.
    const int found = findRow(record.servicename);
    if (found >= 0) {
        fillRow(rows_[found], record, localInterfaceIndex_);
        rowChanged(found);
        return rows_.at(found);
    }
    const int at = static_cast<int>(rows_.size());
    beginInsertRows(QModelIndex(), at, at);
    Service row;
    fillRow(row, record, localInterfaceIndex_);
    rows_.append(row);
    endInsertRows();
    return rows_.at(at);
}

void ServiceModel::addService(const Service& record)
{
    const Service row = updateService(record);
    // The target is compared with the full service name, and the row must be updatable, so nothing
    // fires until the command service record has given an endpoint.
    if (!silentServiceName_.isEmpty() && row.fullservicename == silentServiceName_ && row.updatable()) {
        // One install per run: a later announcement of the same panel must not start another.
        silentServiceName_.clear();
        emit silentTargetAppeared(row);
    }
}

void ServiceModel::retire(const Service& row)
{
    // A running task's last future would wait for the task when released; keep it until it ends.
    if (row.task.valid() && !row.idle())
        retired_.push_back(row.task);
    // Finished tasks are dropped on every call, so retired_ keeps only tasks still running.
    std::erase_if(retired_, [](const std::shared_future<bool>& task) {
        return task.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
}

void ServiceModel::removeService(const Service& record)
{
    // The index moves on only when no row was removed, since removeAt shifts the following rows
    // down by one.
    for (int i = 0; i < rows_.size();) {
        if (rows_.at(i).servicename != record.servicename) {
            ++i;
            continue;
        }
        if (withdrawFromRow(rows_[i], record)) {
            beginRemoveRows(QModelIndex(), i, i);
            retire(rows_.at(i));
            rows_.removeAt(i);
            endRemoveRows();
        } else {
            rowChanged(i);
            ++i;
        }
    }
}

void ServiceModel::onUserSelect(const QString& servicename, bool selected)
{
    const int i = findRow(servicename);
    if (i < 0)
        return;
    rows_[i].selected = selected;
    // Ticking a row clears a leftover message, such as a finished command's last text or the
    // wrong-interface text; unticking keeps it.
    if (selected && !rows_.at(i).busy.isEmpty()) {
        rows_[i].busy.clear();
        rowChanged(i);
    }
}

void ServiceModel::clearAll()
{
    for (Service& row : rows_) {
        // Rows without a command endpoint keep their selection.
        if (row.updatable())
            row.selected = false;
    }
    if (!rows_.isEmpty())
        emit dataChanged(index(0, 0), index(static_cast<int>(rows_.size()) - 1, kColumns - 1), {SelectedRole});
}

void ServiceModel::selectAll()
{
    for (Service& row : rows_) {
        if (row.updatable())
            row.selected = true;
    }
    if (!rows_.isEmpty())
        emit dataChanged(index(0, 0), index(static_cast<int>(rows_.size()) - 1, kColumns - 1), {SelectedRole});
}

void ServiceModel::entryUpdated(const QString& servicename, const QString& message)
{
    const int i = findRow(servicename);
    // Progress for a row removed in the meantime is dropped.
    if (i < 0)
        return;
    rows_[i].busy = message;
    rowChanged(i);
}

void ServiceModel::checkImageLocation()
{
    emit imagefoundChanged();
}
