#pragma once

// An in-memory SecureStore for unit tests. It answers on a later turn of the event loop, like the
// real store, and its contents live in a shared state that outlives the store object, so a test
// can restart a service over the same secrets, look at them, and make operations fail.

#include "core/services/stores/secure_store.h"
#include "support/async_test_support.h"

#include <QMap>
#include <QStringList>

#include <memory>

namespace paxlume::test {

struct FakeSecureState {
    QMap<QString, QString> items;
    // While set, a write of this key fails as a refusing store would.
    std::optional<QString> failingWriteKey;
    // Every operation fails, as when no Secret Service is running.
    bool unavailable = false;
    // "write <key>" / "remove <key>" / "removeAll", in order.
    QStringList operations;
};

class FakeSecureStore final : public SecureStore {
public:
    explicit FakeSecureStore(std::shared_ptr<FakeSecureState> state)
        : _state(std::move(state))
    {
    }

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        const auto state = _state;
        co_await laterTurn();
        _check(*state);
        if (!state->items.contains(key))
            co_return std::nullopt;
        co_return state->items.value(key);
    }

    QCoro::Task<void> write(QString key, QString value) override
    {
        const auto state = _state;
        co_await laterTurn();
        _check(*state);
        if (state->failingWriteKey == key)
            throw SecureStoreError("Secure store: writing an item failed: refused by the test");
        state->operations.append(QStringLiteral("write ") + key);
        state->items.insert(key, value);
    }

    QCoro::Task<void> remove(QString key) override
    {
        const auto state = _state;
        co_await laterTurn();
        _check(*state);
        state->operations.append(QStringLiteral("remove ") + key);
        state->items.remove(key);
    }

    QCoro::Task<void> removeAll() override
    {
        const auto state = _state;
        co_await laterTurn();
        _check(*state);
        state->operations.append(QStringLiteral("removeAll"));
        state->items.clear();
    }

private:
    static void _check(const FakeSecureState &state)
    {
        if (state.unavailable) {
            throw SecureStoreError(
                "Secure store: connecting to the freedesktop Secret Service failed");
        }
    }

    std::shared_ptr<FakeSecureState> _state;
};

} // namespace paxlume::test
