// The quintor family's model list and stand-alone pool.
#include "lumeko/devices/quintor/KeywordProviderQuintor.h"

#include "lumeko/framework/Trace.h"

namespace lumeko::devices::quintor {

QuintorDriverPoolStandalone::QuintorDriverPoolStandalone() { lumeko::framework::trace("QuintorDriverPoolStandalone"); }

std::vector<std::string> KeywordProviderQuintor::models() { return lumeko::server::familyModels("quintor", {"YB60:8", "YB60:4", "YB30:8", "YB30:4", "YB15:4"}); }

}  // namespace lumeko::devices::quintor
