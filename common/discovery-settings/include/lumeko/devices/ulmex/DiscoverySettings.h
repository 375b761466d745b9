// The record a program hands to the audio-network service when it starts it.
// Shared with the service: field order and widths are fixed.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "oca/OcaList.h"

namespace lumeko::devices::ulmex {

struct DiscoverySettings {
    // Eight leading bytes: seven flags and one small number. Zero until a program fills them.
    bool discoverRemoteDevices = false;   // launchers: 0
    bool discoverLocalDevices = false;    // launchers: 1
    bool autoConnect = false;             // launchers: 1
    bool subscribeEvents = false;         // launchers: 1
    bool allowSecure = false;             // launchers: 1 only with LUMEKO_ALLOW_SECURE="1" (control)
    bool keepAlive = false;               // launchers: 1
    bool verboseDiscovery = false;        // launchers: 0
    std::uint8_t maxParallelConnects = 0; // launchers: 20

    std::optional<std::uint64_t> discoveryIntervalMs;
    std::optional<std::uint64_t> connectTimeoutMs;
    std::optional<std::uint64_t> keepAliveIntervalMs;
    std::optional<std::uint64_t> responseTimeoutMs;
    std::optional<std::string> interfaceName;
    std::optional<std::string> domainName;
    std::optional<oca::OcaList<std::uint8_t>> deviceFilter;
    std::optional<std::set<std::uint32_t>> ignoredDeviceIds;
    std::optional<std::uint16_t> controlPort;
    std::optional<std::uint16_t> securePort;
    std::optional<std::uint16_t> eventPort;

    friend bool operator==(const DiscoverySettings&, const DiscoverySettings&) = default;
};

}  // namespace lumeko::devices::ulmex
