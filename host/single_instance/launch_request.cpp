/*
 * Turns the arguments of a start into a request and carries it to another process as one line of
 * JSON. parseLaunchArguments resolves paths on the sending side, toMessage writes the line, and
 * fromMessage checks the received paths and links afresh. Both parsers keep "nothing was asked"
 * (an empty request) apart from "nothing asked was usable" (no request).
 */
#include "host/single_instance/launch_request.h"

#include "host/app_links.h"
#include "host/window_activation.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>

#include <sys/stat.h>

namespace paxlume::host {

namespace {

const QString kPaths = QStringLiteral("paths");
const QString kLinks = QStringLiteral("links");
const QString kActivationToken = QStringLiteral("activationToken");

// "scheme:" at the start, as in a URL (a path such as "./a:b" or "/x:y" does not match).
bool hasUrlScheme(const QString &text)
{
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
    return scheme.match(text).hasMatch();
}

// A missing key counts as an empty list, but a value of another type, or a single element that is
// not a string, rejects the whole list.
std::optional<QStringList> textList(const QJsonObject &object, const QString &key)
{
    const auto value = object.value(key);
    if (value.isUndefined())
        return QStringList();
    if (!value.isArray())
        return std::nullopt;
    QStringList texts;
    for (const auto &element : value.toArray()) {
        if (!element.isString())
            return std::nullopt;
        texts.append(element.toString());
    }
    return texts;
}

} // namespace

bool isShareablePath(const QString &path)
{
    // The system would read a path only up to a NUL: "/etc/passwd\0x" is not what it names.
    if (path.isEmpty() || path.contains(QChar(0)))
        return false;
    struct stat status { };
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return false;
    // Pipes, sockets and devices also pass stat, but are turned away here.
    return S_ISREG(status.st_mode) || S_ISDIR(status.st_mode);
}

QByteArray LaunchRequest::toMessage() const
{
    QJsonObject object {
        {kPaths, QJsonArray::fromStringList(paths)},
        {kLinks, QJsonArray::fromStringList(links)},
    };
    if (activationToken)
        object.insert(kActivationToken, *activationToken);
    // JSON escapes a newline inside a string, so the only raw newline is the end mark the receiver
    // searches for.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<LaunchRequest> LaunchRequest::fromMessage(const QByteArray &message)
{
    QJsonParseError error;
    const auto document = QJsonDocument::fromJson(message, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const auto paths = textList(document.object(), kPaths);
    const auto links = textList(document.object(), kLinks);
    if (!paths || !links)
        return std::nullopt;
    LaunchRequest request;
    for (const auto &path : *paths) {
        // A relative path would resolve against the receiver's working directory, not the
        // sender's.
        if (QDir::isAbsolutePath(path) && isShareablePath(path))
            request.paths.append(QDir::cleanPath(path));
    }
    for (const auto &link : *links) {
        if (AppLinks::isAppLink(link))
            request.links.append(link);
    }
    // A token that does not look like one is dropped; the request stands without it.
    const QString token = document.object().value(kActivationToken).toString();
    if (isPlausibleActivationToken(token))
        request.activationToken = token;
    // If "/gone" does not exist, {"paths":["/gone"]} leaves the request empty although a path was
    // named, so there is no request; {} names nothing and stands as a plain launch.
    if (request.isPlainLaunch() && !(paths->isEmpty() && links->isEmpty()))
        return std::nullopt;
    return request;
}

std::optional<LaunchRequest> parseLaunchArguments(
    const QStringList &arguments, const QString &workingDirectory)
{
    LaunchRequest request;
    const QDir base(workingDirectory);
    for (const auto &argument : arguments) {
        // An empty argument would resolve to the working directory itself and be shared as a
        // folder.
        if (argument.isEmpty())
            continue;
        QString path;
        if (AppLinks::isAppLink(argument)) {
            request.links.append(argument);
            continue;
        }
        if (argument.startsWith(u"file:", Qt::CaseInsensitive)) {
            const QUrl url(argument);
            if (!url.isLocalFile())
                continue;
            path = url.toLocalFile();
        } else if (hasUrlScheme(argument) && !QFile::exists(base.absoluteFilePath(argument))) {
            continue;
        } else {
            path = argument;
        }
        // From "/home/u/docs", "../a.txt" becomes "/home/u/a.txt"; an absolute path keeps its own
        // root.
        const QString absolute = QDir::cleanPath(base.absoluteFilePath(path));
        if (isShareablePath(absolute))
            request.paths.append(absolute);
    }
    if (request.isPlainLaunch() && !arguments.isEmpty())
        return std::nullopt;
    return request;
}

} // namespace paxlume::host
