// The wzq family's model list and stand-alone pool.
#include "lumeko/devices/wzq/KeywordProviderWzq.h"

#include "lumeko/framework/Trace.h"

namespace lumeko::devices::wzq {

WzqDriverPoolStandalone::WzqDriverPoolStandalone() { lumeko::framework::trace("WzqDriverPoolStandalone"); }

std::vector<std::string> KeywordProviderWzq::models() { return lumeko::server::familyModels("wzq", {"RWA5:4", "RWA10:8", "RWA10:4", "WZQ10", "RWA20:4", "WZQ20"}); }

}  // namespace lumeko::devices::wzq
