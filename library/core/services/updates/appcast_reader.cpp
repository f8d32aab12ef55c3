/*
 * Downloads an update feed, picks the newest Linux release from it and tells the caller whether it
 * is newer than the running version. check() gathers the body within limits on size, time and
 * redirects, then hands it to readAppcast() and the outcome of that to compareWithRunning();
 * neither of these touches the network. The handlers of one download share an Attempt, in which
 * the first error recorded wins. Failures travel as sentences in the result, not as exceptions.
 */
#include "core/services/updates/appcast_reader.h"

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QXmlStreamReader>

#include <algorithm>
#include <limits>
#include <memory>

namespace paxlume {

namespace {

// A namespace name is only an identifier, compared as text; nothing is fetched from it.
const QString kSparkleNamespace
    = QStringLiteral("http://www.andymatuschak.org/xml-namespaces/sparkle");

bool isHttps(const QUrl &url)
{
    return url.isValid() && url.scheme() == u"https" && !url.host().isEmpty();
}

// The leading digits of each dot-separated component; components past the end count as 0.
QList<qint64> numericComponents(QStringView version)
{
    QList<qint64> components;
    for (const QStringView part : version.trimmed().split(u'.')) {
        // Multiplying only while the value is at most (max - 9) / 10 leaves room for any next
        // digit. Once saturated, the value stays at the maximum whatever digits follow.
        qint64 value = 0;
        for (const QChar c : part) {
            // isDigit() also accepts the digits of other scripts, for which subtracting '0' would
            // give nonsense, so only ASCII digits count.
            if (!c.isDigit() || c.unicode() > 0x7f)
                break;
            // Saturates: a component with absurdly many digits compares as the largest.
            value = value > (std::numeric_limits<qint64>::max() - 9) / 10
                ? std::numeric_limits<qint64>::max()
                : value * 10 + (c.unicode() - u'0');
        }
        // A part without leading digits still takes its place as 0, which keeps later parts
        // aligned: "1.x.3" gives 1, 0, 3, and "1.4-rc2" gives 1, 4.
        components.append(value);
    }
    return components;
}

// The raw texts of one feed item, gathered in whatever order its elements come. Versions can come
// from child elements or from the enclosure's attributes; the one read last stands.
struct ItemFields {
    QString os;
    QString version;
    QString shortVersion;
    QString link;
    QString enclosureUrl;

    std::optional<AppcastRelease> release() const
    {
        // An item that names no system has an empty `os` and is passed over like one for another
        // platform.
        if (os.compare(u"linux", Qt::CaseInsensitive) != 0)
            return std::nullopt;
        // The short version is both shown and compared when there is one: with version "1042" and
        // short version "2.3.0", the release counts as 2.3.0.
        const QString shown = (shortVersion.isEmpty() ? version : shortVersion).trimmed();
        if (!isComparableVersion(shown))
            return std::nullopt;
        const QString address = (link.trimmed().isEmpty() ? enclosureUrl : link).trimmed();
        // Strict parsing leaves a malformed address as an invalid QUrl. The release is still
        // returned; compareWithRunning() refuses the link if this release turns out to be the
        // update.
        return AppcastRelease {shown, QUrl(address, QUrl::StrictMode)};
    }
};

void readEnclosure(const QXmlStreamAttributes &attributes, ItemFields &item)
{
    item.enclosureUrl = attributes.value(QLatin1StringView("url")).toString();
    // Copied only when present, so that an enclosure without these attributes does not wipe a
    // version already read from a child element.
    if (attributes.hasAttribute(kSparkleNamespace, QLatin1StringView("os")))
        item.os = attributes.value(kSparkleNamespace, QLatin1StringView("os")).toString();
    if (attributes.hasAttribute(kSparkleNamespace, QLatin1StringView("version")))
        item.version = attributes.value(kSparkleNamespace, QLatin1StringView("version")).toString();
    if (attributes.hasAttribute(kSparkleNamespace, QLatin1StringView("shortVersionString")))
        item.shortVersion
            = attributes.value(kSparkleNamespace, QLatin1StringView("shortVersionString"))
                  .toString();
}

AppcastCheckResult failed(QString error)
{
    AppcastCheckResult result;
    result.kind = AppcastCheckResult::Kind::failed;
    result.error = std::move(error);
    return result;
}

} // namespace

// One ASCII digit anywhere is enough. Texts such as "" or "dev" have none and would otherwise
// compare as version 0.
bool isComparableVersion(QStringView version)
{
    return std::any_of(
        version.begin(), version.end(), [](QChar c) { return c.isDigit() && c.unicode() <= 0x7f; });
}

int compareVersions(QStringView a, QStringView b)
{
    const QList<qint64> left = numericComponents(a);
    const QList<qint64> right = numericComponents(b);
    // Parts compare as numbers and missing ones as 0: "1.10" is above "1.9", and "1.2" equals
    // "1.2.0".
    for (qsizetype i = 0; i < std::max(left.size(), right.size()); ++i) {
        const qint64 l = i < left.size() ? left.at(i) : 0;
        const qint64 r = i < right.size() ? right.at(i) : 0;
        if (l != r)
            return l < r ? -1 : 1;
    }
    return 0;
}

AppcastContents readAppcast(const QByteArray &document)
{
    QXmlStreamReader xml(document);
    AppcastContents contents;
    std::optional<ItemFields> item;

    // atEnd() also turns true on a parse error, so malformed input ends the loop; hasError() below
    // tells the two apart.
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::DTD:
            // Refused wherever it stands, also after an item that was already read.
            contents.newestForLinux.reset();
            contents.error
                = QStringLiteral("The update feed contains a document type declaration.");
            return contents;
        case QXmlStreamReader::StartElement: {
            // A view into the reader's own data, good only until the reader moves on. The branches
            // below therefore test it before they call readElementText().
            const QStringView name = xml.name();
            const bool sparkle = xml.namespaceUri() == kSparkleNamespace;
            const bool plain = xml.namespaceUri().isEmpty();
            if (plain && name == u"item") {
                // Starts with empty fields, so nothing carries over from an earlier item.
                item.emplace();
            } else if (!item) {
                // Leaves the switch: elements outside an item, such as the channel's own link, are
                // not a release's.
                break;
            } else if (plain && name == u"link") {
                // Reads on past the closing tag, so the loop never sees that end element. Text
                // inside nested elements is left out instead of raising an error.
                item->link = xml.readElementText(QXmlStreamReader::SkipChildElements);
            } else if (plain && name == u"enclosure") {
                readEnclosure(xml.attributes(), *item);
            } else if (sparkle && name == QLatin1StringView("version")) {
                item->version = xml.readElementText(QXmlStreamReader::SkipChildElements);
            } else if (sparkle && name == QLatin1StringView("shortVersionString")) {
                item->shortVersion = xml.readElementText(QXmlStreamReader::SkipChildElements);
            }
            break;
        }
        case QXmlStreamReader::EndElement:
            if (item && xml.namespaceUri().isEmpty() && xml.name() == u"item") {
                // Judged only at the closing tag, since the system, version and link may come in
                // any order. Because the comparison is strict, the first of several equal versions
                // stays; otherwise the order of items in the feed does not matter.
                const auto release = item->release();
                if (release
                    && (!contents.newestForLinux
                        || compareVersions(release->version, contents.newestForLinux->version) > 0))
                    contents.newestForLinux = release;
                item.reset();
            }
            break;
        default:
            break;
        }
    }
    // A feed that breaks off or is malformed yields no release at all, even if complete items came
    // before the error.
    if (xml.hasError()) {
        contents.newestForLinux.reset();
        // The parser's own message can quote the document; the line number cannot.
        contents.error
            = QStringLiteral("The update feed is not valid XML (line %1).").arg(xml.lineNumber());
    }
    // Neither error nor release means a valid feed without a usable Linux item, which
    // compareWithRunning() reports as up to date.
    return contents;
}

// -- AppcastReader --------------------------------------------------------------------------------

AppcastReader::AppcastReader(Transport transport, Limits limits, QObject *parent)
    : QObject(parent)
    , _transport(transport)
    , _limits(limits)
    , _network(new QNetworkAccessManager(this))
{
}

AppcastReader::~AppcastReader() = default;

// Applies to the feed address and to each redirect target. The release's download page is held to
// https whatever the transport.
bool AppcastReader::_isAllowedScheme(const QUrl &url) const
{
    if (isHttps(url))
        return true;
    return _transport == Transport::httpAllowed && url.isValid() && url.scheme() == u"http"
        && !url.host().isEmpty();
}

AppcastCheckResult AppcastReader::compareWithRunning(
    const AppcastContents &contents, const QString &currentVersion)
{
    // Must come first: contents with an error carry no release and would otherwise pass for up to
    // date.
    if (contents.error)
        return failed(*contents.error);
    // Against an unknown version every release would count as newer.
    if (!isComparableVersion(currentVersion))
        return failed(QStringLiteral("The running version of Paxlume is unknown."));
    AppcastCheckResult result;
    if (!contents.newestForLinux
        || compareVersions(contents.newestForLinux->version, currentVersion) <= 0) {
        result.kind = AppcastCheckResult::Kind::upToDate;
        return result;
    }
    // Checked only for a release that is really newer, so a bad link on an old one does not turn
    // "up to date" into a failure.
    if (!isHttps(contents.newestForLinux->link))
        return failed(QStringLiteral("The update's download page is not an https address."));
    result.kind = AppcastCheckResult::Kind::updateAvailable;
    result.release = contents.newestForLinux;
    return result;
}

void AppcastReader::check(
    const QUrl &feed, const QString &currentVersion, std::function<void(AppcastCheckResult)> done)
{
    struct Attempt {
        QByteArray body;
        std::optional<QString> error;
        bool settled = false;
        std::function<void(AppcastCheckResult)> done;
    };
    // Shared by the handlers below, which run after check() has returned. Each call has its own
    // Attempt, so checks that overlap do not mix their bodies or errors.
    auto attempt = std::make_shared<Attempt>();
    attempt->done = std::move(done);
    // Every outcome reaches the caller on a later turn, once.
    auto settle = [this, attempt](AppcastCheckResult result) {
        if (std::exchange(attempt->settled, true))
            return;
        // Queued even for an address refused at once, so `done` never runs inside check(). With
        // the reader as context, Qt drops the call if the reader is destroyed first, and `done` is
        // then not called.
        QMetaObject::invokeMethod(
            this, [attempt, result] { attempt->done(result); }, Qt::QueuedConnection);
    };

    if (!_isAllowedScheme(feed)) {
        settle(failed(QStringLiteral("The update feed address must use https.")));
        return;
    }

    QNetworkRequest request(feed);
    // With this policy Qt holds each redirect until redirectAllowed() is emitted, which gives the
    // handler below the chance to check the target first.
    request.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(_limits.maxRedirects);
    QNetworkReply *reply = _network->get(request);

    auto stop = [reply, attempt](QString error) {
        // The error is stored before abort(), because abort() can emit finished() at once and that
        // handler reads it. An earlier error is kept, so the abort's own failure does not hide the
        // real cause.
        if (!attempt->error)
            attempt->error = std::move(error);
        reply->abort();
    };
    connect(reply, &QNetworkReply::redirected, reply, [this, reply, stop](const QUrl &target) {
        if (_isAllowedScheme(target))
            Q_EMIT reply->redirectAllowed();
        else
            stop(QStringLiteral("The update feed redirected to an address that is not https."));
    });
    const qint64 maxBytes = _limits.maxBytes;
    const QString tooLarge
        = QStringLiteral("The update feed is larger than %1 bytes.").arg(maxBytes);
    // Refuses an announced oversize early. A reply without a length gives 0 here and passes, so
    // the received bytes are counted as well.
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, stop, maxBytes, tooLarge] {
        if (reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() > maxBytes)
            stop(tooLarge);
    });
    connect(reply, &QNetworkReply::readyRead, reply, [reply, attempt, stop, maxBytes, tooLarge] {
        // Asks for at most one byte beyond the limit, enough to prove the excess without storing
        // more. With a limit of 1000 and 990 bytes held, it reads up to 11, and 1001 trips the
        // check.
        attempt->body += reply->read(maxBytes + 1 - attempt->body.size());
        if (attempt->body.size() > maxBytes)
            stop(tooLarge);
    });
    // One deadline for the whole download, redirects included; arriving data does not extend it.
    // As a child of the reply, the timer goes away with it.
    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    // Whole seconds for the message only; the timer runs on the unrounded value.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(_limits.timeout).count();
    connect(deadline, &QTimer::timeout, reply, [stop, seconds] {
        stop(QStringLiteral("The update feed did not answer within %1 seconds.").arg(seconds));
    });
    deadline->start(_limits.timeout);

    // Success, network failure and abort all end here, so this is the one place where a started
    // download is settled.
    connect(reply, &QNetworkReply::finished, this,
        [reply, attempt, settle, currentVersion, maxBytes, tooLarge] {
            reply->deleteLater();
            if (!attempt->error && reply->error() == QNetworkReply::NoError) {
                // Picks up what is still unread when the reply finishes. The size is checked
                // again, but there is nothing left to abort, so the error is set directly.
                attempt->body += reply->read(maxBytes + 1 - attempt->body.size());
                if (attempt->body.size() > maxBytes)
                    attempt->error = tooLarge;
            }
            // Looked at before the general network error because Qt reports a status such as 404
            // as an error too, and the number says more. A status of 0 means no HTTP answer came
            // and falls through to the general sentence.
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (!attempt->error && status != 0 && status != 200)
                attempt->error
                    = QStringLiteral("The update feed answered with HTTP status %1.").arg(status);
            // Qt's own message can quote the server's answer; the sentence is ours alone.
            if (!attempt->error && reply->error() != QNetworkReply::NoError)
                attempt->error = QStringLiteral("The update feed could not be downloaded.");
            if (attempt->error) {
                settle(failed(*attempt->error));
                return;
            }
            settle(compareWithRunning(readAppcast(attempt->body), currentVersion));
        });
}

} // namespace paxlume
