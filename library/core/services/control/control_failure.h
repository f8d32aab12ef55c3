#pragma once

// How a failure is described in a control channel failure answer and on standard error, and the
// failure that the peer's own failure answer becomes.

#include "core/services/sync_exceptions.h"

#include <QString>

#include <exception>

namespace paxlume {

// The text form of the peer network's failures ("HttpException: <message>" for a protocol
// failure), "<kind>: <message>" for the JSON layer's errors, the message of any other exception.
QString describeControlFailure(const std::exception_ptr &failure);

// A failure answer about the link rather than the request: the peer has not authenticated this
// link ("Unauthorized control connection.") or does not know the action ("Unknown control
// action: <action>"). The request itself was not handled, so it counts as no answer: the link is
// dropped and the message takes the other route.
bool isLinkFailureAnswer(const QString &error);

// The peer answered a request of this side with a failure answer that is not about the link;
// the message is the peer's description unchanged. A protocol failure like the link's own ones,
// so that texts are read alike, but of its own kind: the peer gave its answer, while the others
// mean that no answer came.
class ControlRefusedException : public SyncExceptionOf<ControlRefusedException, HttpException> {
public:
    using SyncExceptionOf::SyncExceptionOf;
};

} // namespace paxlume
