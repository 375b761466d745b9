// Time and size of the editor's change sets: 200 devices of 8 channels, one backend;
// "getChangeSet" with nothing changed, with one device's power or meter changed and
// with every device's meter changed, against the size of the full state; and what
// rebuilding and diffing the whole state would cost. Prints a table; usage:
// hollin-changeset-bench [devices] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QObject>

#include "ChangeSet.h"
#include "LumekoServices.h"
#include "Private.h"
#include "ServiceUtils.h"

using namespace lumeko::services;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
    double minMs = 0, medianMs = 0, maxMs = 0;
    std::size_t replyBytes = 0;
};

template <typename Before>
Figures measure(LumekoServices& services, std::size_t& lastBytes, int rounds, Before before) {
    std::vector<double> ms;
    std::size_t bytes = 0;
    for (int i = 0; i < rounds; ++i) {
        before(i);
        const auto start = Clock::now();
        services.send(jsonToVariantMap({{"id", i}, {"method", "getChangeSet"}}));
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        bytes = std::max(bytes, lastBytes);
    }
    std::sort(ms.begin(), ms.end());
    return {ms.front(), ms[ms.size() / 2], ms.back(), bytes};
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Discovery's "Found device" lines are not part of the table.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtDebugMsg) std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    const int deviceCount = argc > 1 ? std::atoi(argv[1]) : 200;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;

    LumekoServices services;
    Private& d = services.privateState();
    for (int i = 0; i < deviceCount; ++i) {
        lumeko::devices::mdns::MdnsAdapter::Service s;
        s.instanceName = "Amplifier " + std::to_string(i);
        s.serviceType = "_lumekolink._tcp.";
        s.domain = "local";
        s.fullServiceName = s.instanceName + "." + s.serviceType + s.domain;
        s.txt = {{"ampType", "YB30:8"}, {"deviceName", "Stage " + std::to_string(i)}};
        d.handleServiceAdded(s);
    }
    {
        // Meters as a powered, online amplifier reports them.
        std::lock_guard lock(d.deviceMutex);
        for (auto& r : d.devices) {
            r->gainreductionPeak.assign(8, -3.25f);
            r->gainreductionRms.assign(8, -1.5f);
            r->gainreductionAmpGr.assign(8, -0.75f);
            r->online = true;
            r->progress = 1.0f;
            r->markChanged();
        }
    }

    std::size_t lastBytes = 0;
    QObject::connect(&services, &LumekoServices::receive,
                     [&](const QVariantMap& reply) { lastBytes = variantMapToJson(reply).dump().size(); });

    const Figures full = measure(services, lastBytes, 1, [](int) {});
    const Figures unchanged = measure(services, lastBytes, rounds, [](int) {});
    const Figures oneChange = measure(services, lastBytes, rounds, [&](int i) {
        std::lock_guard lock(d.deviceMutex);
        auto& r = *d.devices[static_cast<std::size_t>(i % deviceCount)];
        r.markChanged();  // as the power handler does
        r.power = !r.power;
    });
    const Figures oneMeter = measure(services, lastBytes, rounds, [&](int i) {
        std::lock_guard lock(d.deviceMutex);
        auto& r = *d.devices[static_cast<std::size_t>(i % deviceCount)];
        r.markChanged();  // as the meter handler does
        r.gainreductionPeak[3] = -static_cast<float>(i % 7);
    });
    // Every amplifier metering at once: each device changed.
    const Figures allMeters = measure(services, lastBytes, rounds, [&](int i) {
        std::lock_guard lock(d.deviceMutex);
        for (auto& r : d.devices) {
            r->markChanged();
            r->gainreductionPeak[3] = -static_cast<float>(i % 7) - 0.5f;
        }
    });

    // For comparison: building every device object afresh and diffing the whole documents,
    // as a request without kept objects would.
    std::vector<double> buildMs, diffMs;
    const auto freshDocument = [&] {
        std::lock_guard lock(d.deviceMutex);
        nlohmann::json services = nlohmann::json::array();
        for (const auto& r : d.devices) services.push_back(deviceObject(*r));
        return nlohmann::json{{"services", std::move(services)}};
    };
    nlohmann::json previous = freshDocument();
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        nlohmann::json current = freshDocument();
        const auto built = Clock::now();
        const auto patch = nlohmann::json::diff(previous, current);
        diffMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - built).count());
        buildMs.push_back(std::chrono::duration<double, std::milli>(built - start).count());
        previous = std::move(current);
    }
    std::sort(buildMs.begin(), buildMs.end());
    std::sort(diffMs.begin(), diffMs.end());

    std::printf("hollin change sets: %d devices of 8 channels, %d rounds each\n", deviceCount, rounds);
    std::printf("%-28s %10s %10s %10s %12s %10s\n", "case", "min ms", "median ms", "max ms", "reply bytes", "of full");
    auto row = [&](const char* name, const Figures& f) {
        std::printf("%-28s %10.3f %10.3f %10.3f %12zu %9.3f%%\n", name, f.minMs, f.medianMs, f.maxMs, f.replyBytes,
                    100.0 * static_cast<double>(f.replyBytes) / static_cast<double>(full.replyBytes));
    };
    row("first (full state)", full);
    row("nothing changed", unchanged);
    row("one power change", oneChange);
    row("one meter value changed", oneMeter);
    row("every device's meter changed", allMeters);
    std::printf("%-28s %10.3f %10.3f\n", "full rebuild: objects", buildMs.front(), buildMs[buildMs.size() / 2]);
    std::printf("%-28s %10.3f %10.3f\n", "full rebuild: diff", diffMs.front(), diffMs[diffMs.size() / 2]);
    return 0;
}
