/*
 * Converts a QVariant tree to JSON through ever looser tests: an invalid value first, then a
 * switch on the exact meta type, then std::chrono durations, associative containers, sequential
 * containers and finally a text form. Maps and lists recurse through sanitizeDiagnosticsValue, so
 * their elements get the same treatment at every depth. No state is shared between calls. The
 * length limit applies to each byte array or fallback text by itself, not to the result as a
 * whole, and plain QString values are not cut.
 */
#include "core/services/diagnostics/diagnostics_context.h"

#include <QAssociativeIterable>
#include <QDateTime>
#include <QDebug>
#include <QSequentialIterable>
#include <QTimeZone>

#include <chrono>
#include <optional>
#include <ratio>

namespace paxlume {

namespace {

// The meta type must match exactly: a value of another type gives nullopt rather than being
// converted, so a plain number is never taken for a duration.
template <class Duration>
std::optional<qint64> wholeMillisecondsAs(const QVariant &value)
{
    if (value.metaType() != QMetaType::fromType<Duration>())
        return std::nullopt;
    const auto duration = value.value<Duration>();
    // The cast drops the fraction: 1999 microseconds give 1 and -1999 give -1.
    return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// The first of `Durations` that the value holds, in whole milliseconds.
template <class... Durations>
std::optional<qint64> wholeMilliseconds(const QVariant &value)
{
    // The fold stops at the first type that matches, so later types are not tried and cannot
    // overwrite the result.
    std::optional<qint64> result;
    (void)((result = wholeMillisecondsAs<Durations>(value)).has_value() || ...);
    return result;
}

// Tries a conversion to QString, then the type's debug stream operator, and is left with the bare
// type name when the type offers neither.
QString textForm(const QVariant &value)
{
    if (value.canConvert<QString>())
        return value.toString();
    QMetaType type = value.metaType();
    if (type.hasRegisteredDebugStreamOperator()) {
        QString text;
        QDebug stream(&text);
        stream.noquote().nospace();
        type.debugStream(stream, value.constData());
        return text;
    }
    return QString::fromLatin1(type.name());
}

} // namespace

QString truncateText(const QString &text, qsizetype maxLength)
{
    if (text.size() <= maxLength)
        return text;
    // With maxLength 3 and two letters followed by one surrogate pair (size 4), the cut would land
    // between the halves and moves back to 2. A negative maxLength gives an empty text.
    qsizetype cut = qMax<qsizetype>(maxLength, 0);
    if (cut > 0 && text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut);
}

Json sanitizeDiagnosticsValue(const QVariant &value)
{
    if (!value.isValid())
        return nullptr;
    switch (value.metaType().id()) {
    case QMetaType::Nullptr:
        return nullptr;
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::SChar:
        return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return value.toULongLong();
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble();
    case QMetaType::QString:
        return toStdString(value.toString());
    case QMetaType::QDateTime: {
        // A time in the UTC zone is written with "Z", like one in UTC time.
        QDateTime time = value.toDateTime();
        if (time.timeSpec() == Qt::TimeZone && time.timeZone() == QTimeZone::utc())
            time = time.toUTC();
        return toStdString(time.toString(Qt::ISODateWithMs));
    }
    case QMetaType::QVariantMap: {
        Json object = Json::object();
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            object[toStdString(it.key())] = sanitizeDiagnosticsValue(it.value());
        return object;
    }
    case QMetaType::QByteArray:
        // Bytes are no text of ours: they go the way of any other value.
        return toStdString(truncateText(value.toString(), kMaxDiagnosticsTextLength));
    default:
        break;
    }
    using namespace std::chrono;
    if (const auto wholeMs = wholeMilliseconds<nanoseconds, microseconds, milliseconds, seconds,
            minutes, hours, duration<double, std::milli>, duration<double>>(value))
        return *wholeMs;
    // Two keys with the same text form share one entry, and the later one wins.
    if (value.canConvert<QAssociativeIterable>()) {
        Json object = Json::object();
        const auto map = value.value<QAssociativeIterable>();
        for (auto it = map.begin(); it != map.end(); ++it)
            object[toStdString(it.key().toString())] = sanitizeDiagnosticsValue(it.value());
        return object;
    }
    if (value.canConvert<QSequentialIterable>()) {
        Json array = Json::array();
        for (const QVariant &element : value.value<QSequentialIterable>())
            array.push_back(sanitizeDiagnosticsValue(element));
        return array;
    }
    return toStdString(truncateText(textForm(value), kMaxDiagnosticsTextLength));
}

Json sanitizeDiagnosticsContext(const QVariantMap &context)
{
    return sanitizeDiagnosticsValue(QVariant(context));
}

} // namespace paxlume
