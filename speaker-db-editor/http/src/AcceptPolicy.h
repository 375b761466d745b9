// What the accept loop does after a failed accept.
#pragma once

#include <boost/system/error_code.hpp>

namespace lumeko::services {

enum class AcceptVerdict {
    AcceptAgain,  // the failure was the new connection's own: go on at once
    BackOff,      // the process or system is out of descriptors or memory: wait, then go on
    Stop,         // the listening socket is closed or unusable: accepting again would only spin
};

AcceptVerdict acceptVerdict(const boost::system::error_code& ec);

}  // namespace lumeko::services
