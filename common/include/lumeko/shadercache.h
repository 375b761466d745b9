// The graphics driver's shader cache on disk is switched off. Mesa (22.3, Debian's) maps the
// cache's index file into memory before the file has its room: with the cache folder on a full
// file system, the first write into it ends the program with SIGBUS as it draws its first
// window. The programs draw a handful of shaders, which the driver compiles again at each start
// in milliseconds; Qt's own pipeline cache, written as plain files, stays.
#pragma once

#include <cstdlib>

namespace lumeko {

// At the start of main, before the application object (which loads the driver): not earlier,
// since the C library sets the environment up afresh as main is called. A value the user has
// set (MESA_SHADER_CACHE_DISABLE=false keeps the cache) is left as it is; programs started from
// this one inherit the setting.
inline void driverShaderCacheOff() { ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 0); }

}  // namespace lumeko
