// Defaults of the device setting that are computed rather than written down.
#include "lumeko/common/SpeakerSetting.h"

#include <stdexcept>

namespace lumeko::common {

std::vector<double> FirEntry::passThrough(std::int32_t order)
{
    if (order < 0)
        throw std::invalid_argument("FirEntry: negative filter order");
    std::vector<double> taps(static_cast<std::size_t>(order) + 1, 0.0);
    taps[0] = 1.0;
    return taps;
}

bool is_xover_active(const XOver& xover)
{
    return xover.type != XO_SLOPE_THRU;
}

}  // namespace lumeko::common
