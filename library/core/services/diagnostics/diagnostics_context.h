#pragma once

#include "core/domain/json/json_codec.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace paxlume {

// Values that are not numbers, flags, texts, dates, durations, lists or maps become their text
// form cut to this length.
inline constexpr qsizetype kMaxDiagnosticsTextLength = 500;

// The first `maxLength` UTF-16 code units of `text`, one fewer when the cut would split a
// surrogate pair; nothing is appended.
QString truncateText(const QString &text, qsizetype maxLength);

// The form in which a context value reaches crash reports and analytics: absent stays null;
// numbers, flags and texts unchanged; a QDateTime as ISO 8601 text; a std::chrono duration as
// whole milliseconds (toward zero); lists and maps element by element (map keys as text);
// anything else as its text form cut to kMaxDiagnosticsTextLength characters.
Json sanitizeDiagnosticsValue(const QVariant &value);
Json sanitizeDiagnosticsContext(const QVariantMap &context);

} // namespace paxlume
