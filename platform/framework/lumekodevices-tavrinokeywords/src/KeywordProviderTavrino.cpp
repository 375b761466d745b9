// The tavrino family's model list and stand-alone pool.
#include "lumeko/devices/tavrino/KeywordProviderTavrino.h"

#include "lumeko/framework/Trace.h"

namespace lumeko::devices::tavrino {

TavrinoDriverPoolStandalone::TavrinoDriverPoolStandalone() { lumeko::framework::trace("TavrinoDriverPoolStandalone"); }

std::vector<std::string> KeywordProviderTavrino::models() { return lumeko::server::familyModels("tavrino", {"VQN7"}); }

}  // namespace lumeko::devices::tavrino
