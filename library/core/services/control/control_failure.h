#pragma once

// How a failure is described in a control channel failure answer and on standard error.

#include <QString>

#include <exception>

namespace paxlume {

// The text form of the peer network's failures ("HttpException: <message>" for a protocol
// failure), "<kind>: <message>" for the JSON layer's errors, the message of any other exception.
QString describeControlFailure(const std::exception_ptr &failure);

} // namespace paxlume
