/*
 * Raises a window with the token of another launch, and finds such a token in an environment. An
 * implausible token leads to a plain activation request. On Wayland the token goes to Qt through
 * the environment; on X11, after Qt's own request, raw xcb requests go out on Qt's connection in a
 * set order: the startup id property, the activation message with the time parsed from the token,
 * the messages that end the launch feedback, and a flush.
 */
#include "host/window_activation.h"

#include "host/host_log.h"

#include <QGuiApplication>
#include <QRegularExpression>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace paxlume::host {

namespace {

// Client messages carry 20 bytes of text each (the freedesktop.org startup notification format).
constexpr int kStartupMessageChunk = 20;
// _NET_ACTIVE_WINDOW's source indication: a normal application.
constexpr quint32 kSourceApplication = 1;

xcb_atom_t internAtom(xcb_connection_t *connection, const char *name)
{
    // Waits for the server's reply, so each call costs a round trip; the zero lets the server
    // create a missing atom.
    const auto cookie = xcb_intern_atom(connection, 0, quint16(std::strlen(name)), name);
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

xcb_window_t rootOf(xcb_connection_t *connection)
{
    return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

void sendToRoot(xcb_connection_t *connection, xcb_window_t window, xcb_atom_t type,
    const std::array<quint8, 20> &data, quint32 eventMask)
{
    xcb_client_message_event_t event {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 8;
    event.window = window;
    event.type = type;
    std::memcpy(event.data.data8, data.data(), data.size());
    xcb_send_event(
        connection, 0, rootOf(connection), eventMask, reinterpret_cast<const char *>(&event));
}

// "remove: ID=<token>": the launch is complete, the launcher's busy feedback ends.
void endStartupNotification(
    xcb_connection_t *connection, xcb_window_t window, const QByteArray &token)
{
    QByteArray escaped;
    for (const char c : token) {
        if (c == '"' || c == '\\' || c == ' ')
            escaped += '\\';
        escaped += c;
    }
    // The closing NUL marks the end of the text for the receiver. A token of 30 plain characters
    // gives 11 + 30 + 1 = 42 bytes, sent as chunks of 20, 20 and 2.
    const QByteArray message = "remove: ID=" + escaped + '\0';
    const xcb_atom_t begin = internAtom(connection, "_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = internAtom(connection, "_NET_STARTUP_INFO");
    for (qsizetype offset = 0; offset < message.size(); offset += kStartupMessageChunk) {
        // Zeroed, so a short last chunk is padded with NULs.
        std::array<quint8, 20> chunk {};
        const qsizetype length = std::min<qsizetype>(kStartupMessageChunk, message.size() - offset);
        std::memcpy(chunk.data(), message.constData() + offset, size_t(length));
        sendToRoot(
            connection, window, offset == 0 ? begin : more, chunk, XCB_EVENT_MASK_PROPERTY_CHANGE);
    }
}

void activateOnX11(xcb_connection_t *connection, QWindow &window, const QString &token)
{
    const auto id = xcb_window_t(window.winId());
    const QByteArray bytes = token.toLatin1();
    const xcb_atom_t startupId = internAtom(connection, "_NET_STARTUP_ID");
    const xcb_atom_t utf8 = internAtom(connection, "UTF8_STRING");
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, startupId, utf8, 8,
        quint32(bytes.size()), bytes.constData());

    xcb_client_message_event_t activate {};
    activate.response_type = XCB_CLIENT_MESSAGE;
    activate.format = 32;
    activate.window = id;
    activate.type = internAtom(connection, "_NET_ACTIVE_WINDOW");
    activate.data.data32[0] = kSourceApplication;
    // A token without a readable time falls back to XCB_CURRENT_TIME.
    activate.data.data32[1] = startupIdTimestamp(token).value_or(XCB_CURRENT_TIME);
    // Window managers select these two substructure masks on the root window, which is how the
    // request reaches them.
    xcb_send_event(connection, 0, rootOf(connection),
        XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
        reinterpret_cast<const char *>(&activate));

    endStartupNotification(connection, id, bytes);
    // xcb only buffers requests; without this the last messages could wait until something else
    // flushes the connection.
    xcb_flush(connection);
}

} // namespace

std::optional<QString> launchActivationToken(const QProcessEnvironment &environment)
{
    // An implausible first value does not end the search; the second variable is still tried.
    for (const auto *name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const QString token = environment.value(QString::fromLatin1(name));
        if (isPlausibleActivationToken(token))
            return token;
    }
    return std::nullopt;
}

std::optional<quint32> startupIdTimestamp(const QString &token)
{
    // "app_TIME1234" gives 1234. Digits too large for 32 bits make toUInt fail, which gives none.
    static const QRegularExpression time(QStringLiteral("_TIME(\\d+)$"));
    const auto match = time.match(token);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const quint32 value = match.captured(1).toUInt(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

void activateWithToken(QWindow &window, const QString &token)
{
    if (!isPlausibleActivationToken(token)) {
        window.requestActivate();
        return;
    }
    if (QGuiApplication::platformName().startsWith(u"wayland")) {
        // Must come before the request, during which Qt reads it.
        qputenv("XDG_ACTIVATION_TOKEN", token.toLatin1());
        window.requestActivate();
        return;
    }
    window.requestActivate();
    // Null on platforms other than X11, where the plain request above is all that happens.
    const auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return;
    activateOnX11(x11->connection(), window, token);
    qCDebug(lcHost) << "Paxlume raised its window with the other start's activation token.";
}

} // namespace paxlume::host
