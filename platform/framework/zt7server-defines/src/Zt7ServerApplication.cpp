// The application data folder follows the XDG base directory rules.
#include "zt7/server/Zt7ServerApplication.h"

#include <cstdlib>

namespace zt7::server {

std::string Zt7ServerApplication::getApplicationSpecificDataPath() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    std::string base;
    if (dataHome && *dataHome) {
        base = dataHome;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home && *home ? home : ".") + "/.local/share";
    }
    return base + "/lumeko/zt7";
}

}  // namespace zt7::server
