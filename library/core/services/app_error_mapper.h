#pragma once

// Turns account-backend errors and failed sign-in links into one short English sentence for an
// error toast. Never fails and never gives an empty sentence.

#include "core/domain/entities/api_response.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace paxlume {

class AppErrorMapper {
public:
    AppErrorMapper() = delete;

    // A sentence recognised in the message wins over the code; a plain, short message that
    // matches nothing is shown as it is; otherwise the code decides.
    static QString map(const std::optional<AppError> &error);

    // The sentence for a known phrase of `message`, the cleaned message itself when it reads
    // like something a user can understand, or none.
    static std::optional<QString> mapMessage(
        const std::optional<QString> &message, const std::optional<QString> &code);

    // The error parameters of a sign-in redirect link ("error_code", "error",
    // "error_description", ...), taken from its query and then from its fragment.
    static QString mapAuthRedirectError(const QUrl &link);
};

} // namespace paxlume
