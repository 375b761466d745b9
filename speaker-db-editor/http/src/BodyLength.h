// A Content-Length the parser cannot hold: digits alone, too many for 64 bits.
#pragma once

#include <string_view>

namespace lumeko::services {

// For the header fields of a complete request head that the parser refused for a
// Content-Length (from that field to the end of the head, or the whole head): whether
// they announce a body all the same, with exactly one Content-Length field of digits
// alone, not all zeros, and no Transfer-Encoding field. Such a length is larger than any
// the parser can read; anything else refused is unreadable.
bool announcesLengthBeyondReach(std::string_view head);

}  // namespace lumeko::services
