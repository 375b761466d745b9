// The backend's private state: the device list with its mutex, the change-set
// state and the startup project. Discovery fills the device list.
#pragma once

#include <mutex>

#include <QString>
#include <nlohmann/json.hpp>

namespace lumeko::services {

class Private {
public:
    Private();
    ~Private();
    Private(const Private&) = delete;
    Private& operator=(const Private&) = delete;

    // The "services" array of the current state: one device object per record, in
    // list order. Takes deviceMutex.
    nlohmann::json deviceObjects();

    std::recursive_mutex deviceMutex;
    nlohmann::json lastState;  // null until the first change set
    QString startupProject;
};

}  // namespace lumeko::services
