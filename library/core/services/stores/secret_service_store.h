#pragma once

// SecureStore on the freedesktop Secret Service (gnome-keyring, KWallet's secrets interface,
// KeePassXC) through libsecret's asynchronous API. Qt on Linux runs its event loop on GLib's
// default main context, so libsecret's callbacks arrive on the application's loop; connect()
// refuses to run under any other event dispatcher rather than wait forever.
//
// Items are stored in the default collection under a schema of this application with two
// attributes: "application" (the scope given to connect) and "key". removeAll() clears by the
// scope alone, so items of other applications, or of another scope, are never touched.

#include "core/services/stores/secure_store.h"

#include <memory>

namespace paxlume {

class SecretServiceStore final : public SecureStore {
public:
    static constexpr auto kDefaultScope = "paxlume";

    // Connects to the session's Secret Service and opens a session with it. Fails with a
    // SecureStoreError when there is no session bus, no Secret Service or no GLib event loop.
    static QCoro::Task<std::unique_ptr<SecretServiceStore>> connect(
        QString scope = QString::fromLatin1(kDefaultScope));

    ~SecretServiceStore() override;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
    QCoro::Task<void> removeAll() override;

private:
    struct Service;
    SecretServiceStore(std::shared_ptr<Service> service, QString scope);
    // Removes every item of `scope`, or only the one under `key` when given.
    static QCoro::Task<void> _clearMatching(std::shared_ptr<Service> keep, QString scope,
        std::optional<QString> key, const char *operation);

    std::shared_ptr<Service> _service;
    QString _scope;
};

} // namespace paxlume
