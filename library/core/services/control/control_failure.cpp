/*
 * Turns a captured exception into text through a rethrow and ordered catch clauses, where the
 * first match decides the prefix, and tells link failures from other failure answers by their
 * wording.
 */
#include "core/services/control/control_failure.h"

#include "core/domain/json/json_codec.h"
#include "core/services/sync_exceptions.h"

namespace paxlume {

QString describeControlFailure(const std::exception_ptr &failure)
{
    // `failure` must hold an exception, since rethrowing a null pointer is undefined.
    try {
        std::rethrow_exception(failure);
    } catch (const SyncException &error) {
        return error.textForm();
    } catch (const JsonTypeError &error) {
        return QStringLiteral("JsonTypeError: ") + QString::fromUtf8(error.what());
    } catch (const JsonArgumentError &error) {
        return QStringLiteral("JsonArgumentError: ") + QString::fromUtf8(error.what());
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("Unknown failure");
    }
}

bool isLinkFailureAnswer(const QString &error)
{
    // A substring test, because the peer's description can put a kind before the message, as in
    // "HttpException: Unauthorized control connection."
    return error.contains(u"Unauthorized control connection.")
        || error.contains(u"Unknown control action: ");
}

} // namespace paxlume
