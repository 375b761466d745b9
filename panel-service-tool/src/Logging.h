// Starts the framework logger with the tool's configuration.
#pragma once

#include <lumeko/common/log/Logger.h>

// The record handed to the logger; initializeDefaultLogger adjusts it before the call.
extern lumeko::common::log::LoggerConfig defaultLoggerConfig;

void initializeDefaultLogger();
