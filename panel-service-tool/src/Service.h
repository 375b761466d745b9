// One row of the panel list: what the panel's two mDNS services announced, plus its command state.
#pragma once

#include <future>

#include <QMap>
#include <QMetaType>
#include <QString>

struct Service {
    std::shared_future<bool> task;  // last command started for the row; copies share it
    QString fullservicename;
    QString servicename;  // mDNS instance name, the row's key
    QString ip;
    QString port;
    QString commandip;
    QString commandport;
    QString name;
    int interfaceindex = 0;
    bool selected = false;
    QString busy;
    QMap<QString, QString> txt;

    Service() = default;
    Service(QString fullservicename, QString servicename, QString ip, QString port, QString name, int interfaceindex,
            QMap<QString, QString> txt);

    QString version() const;
    bool updatable() const;
    // No command running: no task, or its task has ended.
    bool idle() const;
};

Q_DECLARE_METATYPE(Service)

// Command service records end in this text; every other record describes the panel itself.
inline const QString kCommandServiceSuffix = QStringLiteral("._bl._tcp.local.");
inline const QString kWrongInterfaceText = QStringLiteral("device not on the same interface!");

// Takes an incoming record into a row (new or existing).
void fillRow(Service& row, const Service& record, int localInterfaceIndex);
// Clears what a removal record withdraws; true when nothing of the row is announced any more.
bool withdrawFromRow(Service& row, const Service& record);
