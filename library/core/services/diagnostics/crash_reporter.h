#pragma once

#include "core/domain/json/json_codec.h"
#include "core/services/diagnostics/stack_trace.h"

#include <QDateTime>
#include <QMap>
#include <QString>

#include <QCoroTask>

#include <optional>

namespace paxlume {

enum class CrashLevel { debug, info, warning, error, fatal };

template <>
struct EnumNames<CrashLevel> {
    static constexpr const char *kTypeName = "CrashLevel";
    static constexpr std::array<std::string_view, 5> kValues {
        "debug", "info", "warning", "error", "fatal"};
};

struct CrashBreadcrumb {
    QString message;
    QString category;
    Json data = Json::object();
    QDateTime timestamp; // UTC
    CrashLevel level = CrashLevel::info;
};

struct CrashUser {
    QString id;
    QString email;
};

// Additions for one report, on top of the reporter's own scope.
struct CrashScope {
    std::optional<CrashLevel> level;
    QMap<QString, QString> tags;
    Json contexts = Json::object(); // name -> object
};

struct CrashException {
    QString typeName;
    QString message;
    StackTrace stackTrace;
};

// The crash-reporting client. Captures complete once the report is handed to the transport: they
// never wait for the network, and a report that cannot be delivered is dropped.
class CrashReporter {
public:
    virtual ~CrashReporter() = default;

    virtual QCoro::Task<void> captureMessage(QString message, CrashLevel level, CrashScope scope)
        = 0;
    virtual QCoro::Task<void> captureException(CrashException exception, CrashScope scope) = 0;

    // Kept in a ring of the latest breadcrumbs and sent with every later report.
    virtual void addBreadcrumb(CrashBreadcrumb breadcrumb) = 0;

    // The reporter's own scope, applied to every later report.
    virtual void setTag(QString key, QString value) = 0;
    virtual void setUser(std::optional<CrashUser> user) = 0;
};

} // namespace paxlume
