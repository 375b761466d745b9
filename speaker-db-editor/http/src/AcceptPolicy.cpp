// Sorting accept(2) failures: exhaustion backs off, a broken listening socket stops
// the loop, and the network errors of a single connection are passed over.
#include "AcceptPolicy.h"

#include <cerrno>

#include <boost/asio/error.hpp>

namespace lumeko::services {

AcceptVerdict acceptVerdict(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return AcceptVerdict::Stop;
    if (ec.category() != boost::system::system_category()) return AcceptVerdict::AcceptAgain;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return AcceptVerdict::BackOff;
        case EBADF:
        case EINVAL:
        case ENOTSOCK:
        case EOPNOTSUPP:
        case EFAULT:
            return AcceptVerdict::Stop;
        default:
            return AcceptVerdict::AcceptAgain;
    }
}

}  // namespace lumeko::services
