// Forwards Qt messages to the framework logger: category tag, severity tag and UTF-8 text.
#include "qtmessagetologger.h"

#include <array>
#include <cstring>
#include <string_view>

#include <lumeko/common/log/Logger.h>

namespace {

struct Mapping {
    QtMsgType type;
    spdlog::level::level_enum level;
    const char* format;
};

constexpr std::array<Mapping, 5> kMappings{{
    {QtDebugMsg, spdlog::level::debug, "[{}] [debug] {}"},
    {QtInfoMsg, spdlog::level::info, "[{}] [info] {}"},
    {QtWarningMsg, spdlog::level::warn, "[{}] [warning] {}"},
    {QtCriticalMsg, spdlog::level::err, "[{}] [critical] {}"},
    {QtFatalMsg, spdlog::level::critical, "[{}] [fatal] {}"},
}};

// Unknown message types are treated as fatal.
const Mapping& mappingFor(QtMsgType type) {
    for (const auto& m : kMappings)
        if (m.type == type) return m;
    return kMappings.back();
}

const char* categoryText(const QMessageLogContext& context) {
    if (!context.category) return "undefined";
    if (std::strcmp(context.category, "default") == 0) return "CLIENT";
    return context.category;
}

}  // namespace

void qtMessageToLogger(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const auto logger = lumeko::common::log::getLogger(lumeko::common::log::LoggerID::Application);
    if (!logger) return;
    const Mapping& mapping = mappingFor(type);
    const QByteArray text = message.toUtf8();
    logger->log(mapping.level, fmt::runtime(mapping.format), categoryText(context),
                std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
    // Qt aborts right after a fatal message; critical ones often precede a crash.
    if (mapping.level >= spdlog::level::err) logger->flush();
}
