/*
 * Cleans host texts, decides which of them may be dialled, and picks this device's own address by
 * scoring. Cleaning comes first on the dialling path: the usability test and the candidate list
 * both work on the sanitised form, so brackets, zones and mapped addresses do not reach the
 * parsers. The address choice runs apart from that: a lister supplies interfaces, unsuitable
 * addresses are filtered out, and each remaining one is scored by its range and its interface
 * name.
 */
#include "core/services/network_host_utils.h"

#include <QNetworkInterface>
#include <QRegularExpression>

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace paxlume {

namespace {

// Address parsing is the C library's inet_pton: strict dotted quads (no short forms, no
// leading zeros) and the textual IPv6 forms, without zones.
bool parsesAsIpv4(const QString &text)
{
    in_addr address {};
    return inet_pton(AF_INET, text.toUtf8().constData(), &address) == 1;
}

std::optional<std::array<quint8, 16>> parseIpv6(const QString &text)
{
    std::array<quint8, 16> bytes {};
    if (inet_pton(AF_INET6, text.toUtf8().constData(), bytes.data()) != 1) {
        return std::nullopt;
    }
    return bytes;
}

QString normalizeIpv4MappedIpv6(const QString &host)
{
    const QString lower = host.toLower();
    for (const QLatin1StringView prefix :
        {QLatin1StringView("::ffff:"), QLatin1StringView("0:0:0:0:0:ffff:")}) {
        if (lower.startsWith(prefix)) {
            const QString rest = host.mid(prefix.size());
            if (parsesAsIpv4(rest)) {
                return rest;
            }
            return host;
        }
    }
    return host;
}

const QRegularExpression &hostnamePattern()
{
    // "$" also matches before a final newline, so this pattern relies on isUsablePeerHost having
    // ruled out whitespace beforehand.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9.-]+$"));
    return pattern;
}

bool containsWhitespace(const QString &text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.isSpace(); });
}

constexpr std::array<QLatin1StringView, 8> kPhysicalInterfaceWords {
    QLatin1StringView("wi-fi"),
    QLatin1StringView("wifi"),
    QLatin1StringView("wlan"),
    QLatin1StringView("wireless"),
    QLatin1StringView("ethernet"),
    QLatin1StringView("ether"),
    QLatin1StringView("lan"),
    QLatin1StringView("eth"),
};

constexpr std::array<QLatin1StringView, 16> kVirtualInterfaceWords {
    QLatin1StringView("virtual"),
    QLatin1StringView("vmware"),
    QLatin1StringView("hyper-v"),
    QLatin1StringView("vethernet"),
    QLatin1StringView("tailscale"),
    QLatin1StringView("wireguard"),
    QLatin1StringView("tunnel"),
    QLatin1StringView("tap"),
    QLatin1StringView("tun"),
    QLatin1StringView("docker"),
    QLatin1StringView("wsl"),
    QLatin1StringView("loopback"),
    QLatin1StringView("bluetooth"),
    QLatin1StringView("zerotier"),
    QLatin1StringView("hamachi"),
    QLatin1StringView("bridge"),
};

template <std::size_t N>
bool containsAnyOf(const QString &text, const std::array<QLatin1StringView, N> &words)
{
    return std::any_of(words.cbegin(), words.cend(),
        [&text](QLatin1StringView word) { return text.contains(word); });
}

} // namespace

QString sanitizePeerHost(const QString &host)
{
    QString result = host.trimmed();
    // One trailing dot of a fully qualified name is dropped. It may follow the closing bracket
    // of a bracketed address ("[fe80::1%en0]."), so it is looked for outside the brackets first.
    bool droppedDot = false;
    // Traced for "[fe80::1%en0].": the dot goes here, then the brackets, then the zone, leaving
    // "fe80::1". The flag keeps a second dot from being dropped further down.
    if (result.endsWith(QLatin1StringView("]."))) {
        result.chop(1);
        droppedDot = true;
    }
    if (result.startsWith(u'[') && result.endsWith(u']')) {
        result = result.mid(1, result.size() - 2);
    }
    if (!droppedDot && result.endsWith(u'.')) {
        result.chop(1);
    }
    // The zone has to go before the mapped-address step, because inet_pton accepts no zone.
    if (const qsizetype zone = result.indexOf(u'%'); zone >= 0) {
        result.truncate(zone);
    }
    return normalizeIpv4MappedIpv6(result);
}

std::optional<quint16> tcpPort(qint64 value)
{
    // The range is tested before the cast, since quint16 would wrap: 65537 would turn into port 1.
    if (value < 1 || value > 65535)
        return std::nullopt;
    return quint16(value);
}

bool isUsablePeerHost(const QString &host)
{
    const QString value = sanitizePeerHost(host);
    if (value.isEmpty() || containsWhitespace(value) || value.contains(u'/')) {
        return false;
    }
    if (parsesAsIpv4(value)) {
        return true;
    }
    if (const auto ipv6 = parseIpv6(value)) {
        // Link-local is fe80::/10, so ten bits count: the first byte and the top two bits of the
        // second. 0xbf & 0xc0 is 0x80, which puts febf:: inside the range; 0xc0 & 0xc0 is 0xc0,
        // which puts fec0:: outside.
        const bool linkLocal = (*ipv6)[0] == 0xfe && ((*ipv6)[1] & 0xc0) == 0x80;
        return !linkLocal;
    }
    // Reached by texts that are neither IPv4 nor IPv6. The pattern has no colon, so a malformed
    // IPv6 address is refused here too.
    return hostnamePattern().match(value).hasMatch() && !value.startsWith(u'.')
        && !value.contains(QLatin1StringView(".."));
}

bool isPrivateIpv4(const QString &address)
{
    if (address.startsWith(QLatin1StringView("10."))
        || address.startsWith(QLatin1StringView("192.168."))) {
        return true;
    }
    if (!address.startsWith(QLatin1StringView("172."))) {
        return false;
    }
    const QStringList parts = address.split(u'.');
    bool isNumber = false;
    const int second = parts.size() > 1 ? parts.at(1).toInt(&isNumber) : 0;
    return isNumber && second >= 16 && second <= 31;
}

int scoreIpv4Candidate(const QString &interfaceName, const QString &address)
{
    // The word lists are lower case, so the name must be as well. Each list counts once however
    // many of its words occur: "wlan0" with a private address gets 100 + 40 = 140, while
    // "vEthernet" also contains "ethernet" and gets 100 + 40 - 80 = 60.
    const QString name = interfaceName.toLower();
    int score = 0;
    if (isPrivateIpv4(address)) {
        score += 100;
    }
    if (containsAnyOf(name, kPhysicalInterfaceWords)) {
        score += 40;
    }
    if (containsAnyOf(name, kVirtualInterfaceWords)) {
        score -= 80;
    }
    return score;
}

QList<NetworkInterfaceAddresses> systemNetworkInterfaces()
{
    QList<NetworkInterfaceAddresses> result;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &networkInterface : interfaces) {
        NetworkInterfaceAddresses entry {networkInterface.name(), {}};
        const auto entries = networkInterface.addressEntries();
        for (const QNetworkAddressEntry &addressEntry : entries) {
            const QHostAddress address = addressEntry.ip();
            if (address.isLoopback() || address.isLinkLocal()) {
                continue;
            }
            entry.addresses.append(address.toString());
        }
        // An interface left without addresses by the filter above is omitted altogether.
        if (!entry.addresses.isEmpty()) {
            result.append(std::move(entry));
        }
    }
    return result;
}

std::optional<QString> preferredPrivateIpv4(const NetworkInterfaceLister &listInterfaces)
{
    struct Candidate {
        QString address;
        int order;
        int score;
    };
    try {
        const QList<NetworkInterfaceAddresses> interfaces = listInterfaces();
        QList<Candidate> candidates;
        for (const NetworkInterfaceAddresses &networkInterface : interfaces) {
            for (const QString &address : networkInterface.addresses) {
                if (!parsesAsIpv4(address) || address.startsWith(QLatin1StringView("127."))
                    || address.startsWith(QLatin1StringView("169.254."))) {
                    continue;
                }
                // The order is the number of candidates accepted so far, evaluated before this one
                // is added, so skipped addresses leave no gaps.
                candidates.append(Candidate {address, int(candidates.size()),
                    scoreIpv4Candidate(networkInterface.name, address)});
            }
        }
        if (candidates.isEmpty()) {
            return std::nullopt;
        }
        // The comparison is turned round so that the smallest element is the best: a higher score
        // sorts first, then a lower order. Scores 60, 140, 140 select the second candidate.
        const auto best = std::min_element(
            candidates.cbegin(), candidates.cend(), [](const Candidate &a, const Candidate &b) {
                return a.score != b.score ? a.score > b.score : a.order < b.order;
            });
        return best->address;
    } catch (...) {
        return std::nullopt;
    }
}

QStringList buildDiscoveryCandidateHosts(const QString &advertisedHost, const QString &txtIpv4,
    const std::optional<QString> &previousHost)
{
    constexpr qsizetype maxHosts = 3;
    QStringList hosts;
    const auto append = [&hosts](const QString &value) {
        const QString host = sanitizePeerHost(value);
        if (isUsablePeerHost(host) && !hosts.contains(host))
            hosts.append(host);
    };
    if (previousHost)
        append(*previousHost);
    append(advertisedHost);
    append(txtIpv4);
    if (hosts.size() > maxHosts)
        hosts.resize(maxHosts);
    return hosts;
}

} // namespace paxlume
