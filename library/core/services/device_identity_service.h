#pragma once

// This device's identity: a stable device id, display name and platform label, and a TLS key
// with a self-signed certificate whose SHA-256 fingerprint peers pin.

#include "core/domain/entities/sync_entities.h"

#include <QCoroTask>
#include <QString>

#include <optional>
#include <stdexcept>

namespace paxlume {

// What the identity needs of the storage service. The operations carry the storage service's
// own names and meanings so that it can implement this interface directly.
class IdentityStore {
public:
    virtual ~IdentityStore() = default;

    // The stored identity, or nullopt when none is stored.
    virtual QCoro::Task<std::optional<DeviceIdentity>> readIdentity() = 0;
    virtual QCoro::Task<void> saveIdentity(DeviceIdentity identity) = 0;

    // Secure values; nullopt when absent.
    virtual QCoro::Task<std::optional<QString>> readTlsCertificatePem() = 0;
    virtual QCoro::Task<std::optional<QString>> readTlsPrivateKeyPem() = 0;
    virtual std::optional<qint64> readTlsMaterialVersion() const = 0;
    // Writes the certificate, then the key, then the current material version.
    virtual QCoro::Task<void> saveTlsMaterials(QString certificatePem, QString privateKeyPem) = 0;

    // The stored marker when it is not blank; saving nullopt removes it.
    virtual std::optional<QString> readAndroidRestoreMarker() const = 0;
    virtual QCoro::Task<void> saveAndroidRestoreMarker(std::optional<QString> marker) = 0;

    // Forgets every paired peer, its token and the state that only pairing needs.
    virtual QCoro::Task<void> clearPairingData() = 0;
};

struct DeviceIdentityBundle {
    DeviceIdentity identity;
    QString certificatePem;
    QString privateKeyPem;
};

struct GeneratedTlsMaterials {
    QString certificatePem;
    QString privateKeyPem;
    QString fingerprint;
};

// A failure of the TLS toolkit while making new material. The message names the step and
// OpenSSL's reason, never key material.
class TlsMaterialError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DeviceIdentityService {
public:
    DeviceIdentityService() = delete;

    // The layout of the stored certificate and key; stored material of another version is
    // replaced.
    static constexpr qint64 kTlsMaterialVersion = 5;
    static constexpr int kCertificateValidityDays = 3650;
    static constexpr int kRsaKeyBits = 2048;

    // Reuses the stored identity and TLS material when they are complete, of the current
    // version, consistent with the stored fingerprint and the key belongs to the certificate;
    // otherwise makes new material (keeping a stored device id, name and platform) and forgets
    // the pairings that the old fingerprint backed. The store must outlive the returned task.
    static QCoro::Task<DeviceIdentityBundle> ensureIdentity(IdentityStore *storage);

    // New TLS material for an identity; without a device id a new one is made. Blocks while
    // the RSA key is generated.
    static DeviceIdentityBundle generateIdentityBundle(const QString &displayName,
        const std::optional<QString> &deviceId, const QString &platform);

    static GeneratedTlsMaterials generateTlsMaterials(const QString &deviceId);

    // Decimal text of a fresh unsigned 64-bit serial number for a certificate of this device.
    static QString certificateSerialNumber(const QString &deviceId);

    // Whether both PEM texts parse and the key is the private half of the certificate's key.
    static bool isMatchingKeyPair(const QString &certificatePem, const QString &privateKeyPem);
};

namespace device_identity_detail {

// The material for a given serial number (decimal, at most 64 bits) and a notBefore time in
// seconds since the epoch; what generateTlsMaterials does with fresh values. Exposed so that
// tests can pin the serial number and the time.
GeneratedTlsMaterials generateTlsMaterials(
    const QString &deviceId, const QString &serialDecimal, qint64 notBeforeSecs);

} // namespace device_identity_detail

} // namespace paxlume
