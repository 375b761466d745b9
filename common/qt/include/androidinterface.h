// An empty QObject class the programs carry; nothing creates it.
#pragma once

#include <QObject>

namespace zt7::client {

class AndroidInterface : public QObject {
    Q_OBJECT
};

}  // namespace zt7::client
