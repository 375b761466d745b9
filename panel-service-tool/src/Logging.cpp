// Starts the framework logger with the tool's configuration.
#include "Logging.h"

// Filled once during static initialization by an immediately invoked lambda; these are only
// starting values, since initializeDefaultLogger rewrites four fields before the logger sees the
// record.
lumeko::common::log::LoggerConfig defaultLoggerConfig = [] {
    lumeko::common::log::LoggerConfig config;
    config.logFilePath = "";
    config.pattern = "[%Y-%m-%d %H:%M:%S.%e] %v";
    config.level = 0;
    config.truncate = false;
    config.logToFile = true;
    config.logToConsole = true;
    config.flushSize = 0x100000;
    config.maxFileSize = 0x500000;
    config.maxFiles = 16;
    config.flushIntervalSeconds = 10;
    return config;
}();

void initializeDefaultLogger()
{
    // The changes are made on the shared record itself, so anything reading defaultLoggerConfig
    // afterwards sees console-only logging with truncate set.
    defaultLoggerConfig.flushSize = 0x40000;
    defaultLoggerConfig.level = 0;
    defaultLoggerConfig.truncate = true;
    defaultLoggerConfig.logToFile = false;
    lumeko::common::log::initializeLogger(defaultLoggerConfig);
}
