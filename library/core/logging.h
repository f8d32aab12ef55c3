#pragma once

// The library's logging categories, one per component, declared once here and defined in
// logging.cpp. Names are dotted ("paxlume.<component>"); the debug level of every category is off
// unless QT_LOGGING_RULES turns it on. Never log secrets, tokens or clipboard text.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcIdentity) // paxlume.identity
Q_DECLARE_LOGGING_CATEGORY(lcPeerApi) // paxlume.net.http
Q_DECLARE_LOGGING_CATEGORY(lcControl) // paxlume.control
Q_DECLARE_LOGGING_CATEGORY(lcDiscovery) // paxlume.discovery
Q_DECLARE_LOGGING_CATEGORY(lcAvahi) // paxlume.discovery.avahi
Q_DECLARE_LOGGING_CATEGORY(lcDiagnostics) // paxlume.diagnostics
Q_DECLARE_LOGGING_CATEGORY(lcCrashReports) // paxlume.diagnostics.crash_reports
Q_DECLARE_LOGGING_CATEGORY(lcAnalytics) // paxlume.diagnostics.analytics
Q_DECLARE_LOGGING_CATEGORY(lcPlatformChannels) // paxlume.shell.channels
Q_DECLARE_LOGGING_CATEGORY(lcEngine) // paxlume.engine
Q_DECLARE_LOGGING_CATEGORY(lcStorage) // paxlume.storage
Q_DECLARE_LOGGING_CATEGORY(lcShell) // paxlume.shell
Q_DECLARE_LOGGING_CATEGORY(lcUpdates) // paxlume.shell.updates
Q_DECLARE_LOGGING_CATEGORY(lcBackend) // paxlume.shell.backend
Q_DECLARE_LOGGING_CATEGORY(lcTransfers) // paxlume.transfers
