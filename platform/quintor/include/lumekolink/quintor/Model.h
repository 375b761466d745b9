// Model numbers of the Quintor amplifier family.
#pragma once

#include <cstdint>

namespace lumekolink::quintor {

enum class Model : std::int32_t {
    YB60_8 = 1,
    YB60_4 = 2,
    YB30_8 = 3,
    YB30_4 = 4,
    YB15_4 = 5,
};

}  // namespace lumekolink::quintor
