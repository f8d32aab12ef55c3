#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVariant>

#include <optional>

namespace paxlume {

// Reads the arguments of a channel call, strictly. Absent arguments, arguments that are not a
// map, a missing key, a null value and a value of another type all read as missing (nullopt):
// nothing is converted, unlike QVariant's own conversions (which would turn 1 into "1", true
// into 1 and "x" into 0). A handler answers a missing required argument with
// MethodReply::badArguments and gives an optional one its default.
class ArgumentReader {
public:
    explicit ArgumentReader(const QVariant &arguments);

    bool isMap() const { return _isMap; }
    bool has(const QString &key) const;

    std::optional<QString> string(const QString &key) const;
    std::optional<bool> boolean(const QString &key) const;
    // Integers only: 3.0 is not an integer.
    std::optional<qint64> integer(const QString &key) const;
    // Doubles and integers (an integer is a number too).
    std::optional<double> number(const QString &key) const;
    std::optional<QByteArray> bytes(const QString &key) const;
    std::optional<QVariantList> list(const QString &key) const;
    std::optional<QVariantMap> map(const QString &key) const;
    // A map whose every value is text (request headers); any other value makes it missing.
    std::optional<QMap<QString, QString>> stringMap(const QString &key) const;

private:
    QVariantMap _map;
    bool _isMap = false;
};

} // namespace paxlume
