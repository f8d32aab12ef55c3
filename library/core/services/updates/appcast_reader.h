#pragma once

// The update feed: an appcast (RSS 2.0 with the "sparkle" namespace) read with QXmlStreamReader.
// It reports whether a newer release for Linux exists and where the user can get it; nothing is
// ever downloaded or installed from it.
//
// Feed conventions used here: each <item> is one release; its <enclosure> carries the release's
// system in `sparkle:os` ("linux" here; an item without it belongs to another system by the
// feed's convention and is never an update for us) and its version in
// `sparkle:shortVersionString` or `sparkle:version` (attributes of the enclosure, or elements of
// the item of the same names). The shown and compared version is the short version when there is
// one. The release's link is the item's <link>, else the enclosure's url; it must be https.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringView>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace paxlume {

struct AppcastRelease {
    QString version;
    QUrl link;
};

// What a feed says: its newest release for Linux (none when it lists none), or why it could not
// be read.
struct AppcastContents {
    std::optional<AppcastRelease> newestForLinux;
    std::optional<QString> error;
};

// Reads a whole feed document. DTDs are refused (no entity expansion from outside input);
// malformed XML is an error; items that are not for Linux or carry no usable version are skipped.
AppcastContents readAppcast(const QByteArray &document);

// Compares dotted versions per numeric component ("1.10" > "1.9", "1.2" == "1.2.0"); a component
// counts by its leading digits ("3-beta" is 3). Negative, zero or positive, as a <=> b.
int compareVersions(QStringView a, QStringView b);
// True when the version has at least one digit (otherwise nothing can be compared).
bool isComparableVersion(QStringView version);

struct AppcastCheckResult {
    enum class Kind { updateAvailable, upToDate, failed };
    Kind kind = Kind::failed;
    std::optional<AppcastRelease> release; // updateAvailable only
    QString error; // failed only: a sentence for the user
};

struct AppcastLimits {
    // An appcast lists a few releases; anything larger is not a feed.
    qint64 maxBytes = 1024 * 1024;
    // The whole check, connection to last byte.
    std::chrono::milliseconds timeout {30'000};
    int maxRedirects = 5;
};

// Fetches the feed and compares its newest Linux release with the running version.
class AppcastReader : public QObject {
    Q_OBJECT

public:
    // Which feed addresses are fetched. Production reads https only; tests serve plain http on
    // loopback. Redirects follow the same rule; a release's link is https in every case.
    enum class Transport { httpsOnly, httpAllowed };

    using Limits = AppcastLimits;

    explicit AppcastReader(
        Transport transport = Transport::httpsOnly, Limits limits = {}, QObject *parent = nullptr);
    ~AppcastReader() override;

    // `done` runs exactly once, always on a later loop turn, unless the reader is destroyed
    // first (then never).
    void check(const QUrl &feed, const QString &currentVersion,
        std::function<void(AppcastCheckResult)> done);

    static AppcastCheckResult compareWithRunning(
        const AppcastContents &contents, const QString &currentVersion);

private:
    bool _isAllowedScheme(const QUrl &url) const;

    Transport _transport;
    Limits _limits;
    QNetworkAccessManager *_network;
};

} // namespace paxlume
