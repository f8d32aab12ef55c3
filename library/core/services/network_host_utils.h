#pragma once

// Host texts from peers, DNS-SD, sockets and storage: cleaning, the dialling test, and the
// choice of this device's own preferred private IPv4 address.

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace paxlume {

// Cleans a host text before it is compared or stored: trims it, drops surrounding brackets,
// one trailing dot and an IPv6 zone ("%en0"), and turns an IPv4-mapped IPv6 address into its
// IPv4 form. Any other text keeps its letter case.
QString sanitizePeerHost(const QString &host);

// Whether a host may be dialled: a non-link-local IP address (loopback and 169.254.0.0/16
// included) or a hostname of letters, digits, "." and "-" without an empty label at the start
// or in the middle.
bool isUsablePeerHost(const QString &host);

// `value` as a TCP port to connect to; none outside 1 to 65535.
std::optional<quint16> tcpPort(qint64 value);

// Candidate hosts for verifying a discovered device: the previous host of this peer (when
// known), the advertised host, the TXT IPv4; each sanitised, kept only when usable and new;
// at most three.
QStringList buildDiscoveryCandidateHosts(const QString &advertisedHost, const QString &txtIpv4,
    const std::optional<QString> &previousHost);

// One network interface as the address choice sees it: its name and its address texts in the
// order the system lists them.
struct NetworkInterfaceAddresses {
    QString name;
    QStringList addresses;
};

using NetworkInterfaceLister = std::function<QList<NetworkInterfaceAddresses>()>;

// The interfaces of this device without loopback and link-local addresses.
QList<NetworkInterfaceAddresses> systemNetworkInterfaces();

// Points of one candidate address: +100 for a private range, +40 for a name that looks like
// Wi-Fi or Ethernet, -80 for a name that looks virtual (a name may earn both).
int scoreIpv4Candidate(const QString &interfaceName, const QString &address);

bool isPrivateIpv4(const QString &address);

// The best-scoring IPv4 address of the listed interfaces (ties go to the one listed first), or
// nullopt when none qualifies or listing fails. Never throws.
std::optional<QString> preferredPrivateIpv4(
    const NetworkInterfaceLister &listInterfaces = systemNetworkInterfaces);

} // namespace paxlume
