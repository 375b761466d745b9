// The product's server-side constants.
#pragma once

#include <string>

namespace zt7::server {

class Zt7ServerApplication {
public:
    // The application data folder (UTF-8): $XDG_DATA_HOME/lumeko/zt7, or
    // ~/.local/share/lumeko/zt7 when XDG_DATA_HOME is unset or empty.
    static std::string getApplicationSpecificDataPath();
};

}  // namespace zt7::server
