#pragma once

// The platform's store for secret values (pair tokens, TLS material, the account credential
// hash, pending unpair notices): small texts under string keys, kept apart from the preferences
// file and the runtime database. There is no plain-text fallback anywhere behind this interface.

#include <QString>

#include <QCoroTask>

#include <optional>
#include <stdexcept>
#include <string>

namespace paxlume {

// The store cannot be reached or refused an operation. Messages name the operation, never a key's
// value.
class SecureStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SecureStore {
public:
    virtual ~SecureStore() = default;

    // The value under `key`, or nullopt when the store has no item for it.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Creates or replaces the item.
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    // Removes the item; removing an absent item is not an error.
    virtual QCoro::Task<void> remove(QString key) = 0;
    // Removes every item of this application and no other.
    virtual QCoro::Task<void> removeAll() = 0;
};

} // namespace paxlume
