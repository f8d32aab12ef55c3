#pragma once

// The rollout values the rest of the application reads from the remote configuration.

#include <QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace paxlume {

class AppBackendService;

struct AppRolloutConfig {
    // The appcast feed of desktop releases; none: the built-in feed.
    std::optional<QString> desktopUpdateFeedUrl;
};

// Reads the remote configuration through the backend service, which fetches it, or falls back to
// its cached copy and then to the defaults; a load therefore never fails for a backend reason.
class AppRemoteConfigService {
public:
    // Without a backend, load() gives the defaults (no feed URL).
    explicit AppRemoteConfigService(std::shared_ptr<AppBackendService> backend);
    virtual ~AppRemoteConfigService();

    // Loads the configuration again (refreshing the backend's current one and its cached copy).
    virtual QCoro::Task<AppRolloutConfig> load();

private:
    std::shared_ptr<AppBackendService> _backend;
};

} // namespace paxlume
