/*
 * Stores secret texts as items of the desktop's Secret Service, wrapping libsecret's callback API
 * in coroutines. connect() obtains the service, and each later operation builds an attribute
 * table, awaits an AsyncCall that starts the libsecret function, and then calls the matching
 * finish function for the result or the error. What a pending call uses lives in its coroutine
 * frame, including a shared reference to the service, so the call does not depend on the store
 * staying alive. Failures reported by libsecret leave through throwStoreError().
 */
#include "core/services/stores/secret_service_store.h"

#include "core/c_handle.h"

#include <QAbstractEventDispatcher>

// libsecret's headers use no Qt keywords; QT_NO_KEYWORDS keeps Qt's "signals" out of GLib's way.
#include <libsecret/secret.h>

#include <coroutine>
#include <cstring>
#include <utility>

namespace paxlume {

namespace {

// One schema for every item of the application; "application" scopes removeAll().
const SecretSchema *itemSchema()
{
    // Static, so the pointer stays valid for calls that are still pending. SECRET_SCHEMA_NONE
    // makes the schema name part of the match: renaming it would hide the items already stored.
    // The entry with the null name ends the attribute list.
    static const SecretSchema schema = {
        "org.paxlume.Paxlume.Secret",
        SECRET_SCHEMA_NONE,
        {
            {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &schema;
}

using ErrorHandle = CHandle<GError, g_error_free>;
using AsyncResultHandle = CHandle<GAsyncResult, g_object_unref>;
using AttributesHandle = CHandle<GHashTable, g_hash_table_unref>;
using SecretValueHandle = CHandle<SecretValue, secret_value_unref>;

// Starts a GIO-style asynchronous call when awaited and resumes the coroutine from its
// completion callback, which GLib runs on the default main context: Qt's loop. The awaiter lives
// in the suspended coroutine's frame, which QCoro keeps until the coroutine finishes.
template <class Start>
class AsyncCall {
public:
    explicit AsyncCall(Start start)
        : _start(std::move(start))
    {
    }

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        // The handle is stored before the call starts, since the completion callback resumes
        // through it. The callback gets the address of this object, so the awaiter must not move
        // while the call is pending.
        _handle = handle;
        _start(&AsyncCall::_completed, this);
    }
    AsyncResultHandle await_resume() { return std::move(_result); }

private:
    static void _completed(GObject *, GAsyncResult *result, gpointer self)
    {
        auto *call = static_cast<AsyncCall *>(self);
        // GIO only lends the result for the duration of the callback. The extra reference lets the
        // coroutine own it and pass it to the finish function.
        call->_result.reset(G_ASYNC_RESULT(g_object_ref(result)));
        // Runs the coroutine inside the callback until it next suspends or ends. The awaiter may
        // be destroyed by then, so nothing may use call after this line.
        call->_handle.resume();
    }

    Start _start;
    std::coroutine_handle<> _handle;
    AsyncResultHandle _result;
};

[[noreturn]] void throwStoreError(const char *operation, GError *rawError)
{
    // Takes ownership of the GError and frees it when the exception leaves. The text is copied
    // into message before that; a null error gives the message without details.
    const ErrorHandle error(rawError);
    std::string message = std::string("Secure store: ") + operation + " failed";
    if (error && error->message)
        message += std::string(": ") + error->message;
    throw SecureStoreError(message);
}

AttributesHandle makeAttributes(const QString &scope, const std::optional<QString> &key)
{
    // The table frees its keys and values with g_free, so each string put in must be a g_strdup
    // copy, literals included.
    AttributesHandle attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(
        attributes.get(), g_strdup("application"), g_strdup(scope.toUtf8().constData()));
    // Without a key the table holds the scope alone, and so matches each item of that scope.
    // removeAll() relies on this.
    if (key)
        g_hash_table_insert(attributes.get(), g_strdup("key"), g_strdup(key->toUtf8().constData()));
    return attributes;
}

bool runsOnGlibLoop()
{
    // instance() gives the dispatcher of the current thread, or null when it has none. The check
    // goes by class name, as Qt's GLib dispatcher is a private class, and inherits() accepts its
    // subclasses too.
    const auto *dispatcher = QAbstractEventDispatcher::instance();
    return dispatcher && dispatcher->inherits("QEventDispatcherGlib");
}

} // namespace

// Shared between the store and its pending calls; the last owner to go releases the libsecret
// reference.
struct SecretServiceStore::Service {
    explicit Service(SecretService *service)
        : handle(service)
    {
    }

    CHandle<SecretService, g_object_unref> handle;
};

QCoro::Task<std::unique_ptr<SecretServiceStore>> SecretServiceStore::connect(QString scope)
{
    if (!runsOnGlibLoop()) {
        throw SecureStoreError(
            "Secure store: the Secret Service needs Qt's GLib event loop, which is not running");
    }
    auto result = co_await AsyncCall([](GAsyncReadyCallback done, gpointer self) {
        secret_service_get(SECRET_SERVICE_OPEN_SESSION, nullptr, done, self);
    });
    GError *error = nullptr;
    SecretService *service = secret_service_get_finish(result.get(), &error);
    if (!service)
        throwStoreError("connecting to the freedesktop Secret Service", error);
    // Uses new because std::make_unique cannot reach the private constructor.
    co_return std::unique_ptr<SecretServiceStore>(
        new SecretServiceStore(std::make_shared<Service>(service), std::move(scope)));
}

SecretServiceStore::SecretServiceStore(std::shared_ptr<Service> service, QString scope)
    : _service(std::move(service))
    , _scope(std::move(scope))
{
}

SecretServiceStore::~SecretServiceStore() = default;

QCoro::Task<std::optional<QString>> SecretServiceStore::read(QString key)
{
    // The frame keeps its own reference: the store may be destroyed while this call is pending.
    const std::shared_ptr<Service> keep = _service;
    SecretService *service = keep->handle.get();
    const auto attributes = makeAttributes(_scope, key);
    auto result = co_await AsyncCall([&](GAsyncReadyCallback done, gpointer self) {
        secret_service_lookup(service, itemSchema(), attributes.get(), nullptr, done, self);
    });
    GError *error = nullptr;
    const SecretValueHandle value(secret_service_lookup_finish(service, result.get(), &error));
    // The error is tested before the value: a null value means a missing item only when no error
    // was set.
    if (error)
        throwStoreError("reading an item", error);
    if (!value)
        co_return std::nullopt;
    gsize length = 0;
    const gchar *bytes = secret_value_get(value.get(), &length);
    // The length comes from libsecret, not from a terminator, so text with an embedded NUL comes
    // back whole, just as write() stored it by size.
    co_return QString::fromUtf8(bytes, qsizetype(length));
}

QCoro::Task<void> SecretServiceStore::write(QString key, QString value)
{
    const auto attributes = makeAttributes(_scope, key);
    QByteArray utf8 = value.toUtf8();
    const SecretValueHandle secret(secret_value_new(utf8.constData(), utf8.size(), "text/plain"));
    // libsecret keeps its own (non-swappable) copy; do not leave one in ordinary heap memory.
    std::memset(utf8.data(), 0, size_t(utf8.size()));
    // The label is what keyring managers display. It contains the key, never the value.
    const QByteArray label = QStringLiteral("Paxlume %1").arg(key).toUtf8();
    const std::shared_ptr<Service> keep = _service;
    SecretService *service = keep->handle.get();
    auto result = co_await AsyncCall([&](GAsyncReadyCallback done, gpointer self) {
        secret_service_store(service, itemSchema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
            label.constData(), secret.get(), nullptr, done, self);
    });
    GError *error = nullptr;
    if (!secret_service_store_finish(service, result.get(), &error))
        throwStoreError("writing an item", error);
}

// Static and given its arguments by value, so the coroutine does not touch the store after it was
// destroyed.
QCoro::Task<void> SecretServiceStore::_clearMatching(
    std::shared_ptr<Service> keep, QString scope, std::optional<QString> key, const char *operation)
{
    SecretService *service = keep->handle.get();
    const auto attributes = makeAttributes(scope, key);
    auto result = co_await AsyncCall([&](GAsyncReadyCallback done, gpointer self) {
        secret_service_clear(service, itemSchema(), attributes.get(), nullptr, done, self);
    });
    GError *error = nullptr;
    // FALSE without an error means nothing matched.
    if (!secret_service_clear_finish(service, result.get(), &error) && error)
        throwStoreError(operation, error);
}

QCoro::Task<void> SecretServiceStore::remove(QString key)
{
    // Not a coroutine itself: it hands over the task of _clearMatching(), whose frame owns the key
    // and the service reference.
    return _clearMatching(_service, _scope, std::move(key), "removing an item");
}

QCoro::Task<void> SecretServiceStore::removeAll()
{
    return _clearMatching(_service, _scope, std::nullopt, "removing the application's items");
}

} // namespace paxlume
