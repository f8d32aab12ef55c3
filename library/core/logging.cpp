/*
 * Defines the logging category objects that other sources reach through the header's declarations;
 * each string is the name that filter rules match, so changing one stops existing rules from
 * applying to it.
 */
#include "core/logging.h"

Q_LOGGING_CATEGORY(lcIdentity, "paxlume.identity")
Q_LOGGING_CATEGORY(lcPeerApi, "paxlume.net.http")
Q_LOGGING_CATEGORY(lcControl, "paxlume.control")
Q_LOGGING_CATEGORY(lcDiscovery, "paxlume.discovery")
Q_LOGGING_CATEGORY(lcAvahi, "paxlume.discovery.avahi")
Q_LOGGING_CATEGORY(lcDiagnostics, "paxlume.diagnostics")
Q_LOGGING_CATEGORY(lcCrashReports, "paxlume.diagnostics.crash_reports")
Q_LOGGING_CATEGORY(lcAnalytics, "paxlume.diagnostics.analytics")
Q_LOGGING_CATEGORY(lcPlatformChannels, "paxlume.shell.channels")
Q_LOGGING_CATEGORY(lcEngine, "paxlume.engine")
Q_LOGGING_CATEGORY(lcTransfers, "paxlume.transfers")
