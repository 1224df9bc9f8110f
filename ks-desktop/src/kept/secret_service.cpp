#include "secret_service.hpp"

#include <ks/base/glib_handle.hpp>
#include <ks/desktop/config/config.hpp>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace ks::desktop::kept::secret_service {
namespace {

using std::chrono::milliseconds;

// After a bound the operation is cancelled. A cancelled call answers at once, except a prompt,
// which libsecret dismisses at the service and then waits for: that wait is cut short here.
constexpr milliseconds grace{1000};

template <class T>
using Ref = GObjectPtr<T>;
using ValuePtr = unique_handle<SecretValue*, release_with<secret_value_unref>>;
using TablePtr = unique_handle<GHashTable*, release_with<g_hash_table_unref>>;

void free_items(GList* items) {
    g_list_free_full(items, g_object_unref);
}
// A list of items, each holding a reference.
using ItemsPtr = unique_handle<GList*, release_with<free_items>>;

const SecretSchema* schema() {
    static const SecretSchema kept = [] {
        SecretSchema s{};
        s.name = config::identifier.data(); // a literal: terminated
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"origin", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &kept;
}

TablePtr attributes(std::string_view origin) {
    const std::string service(config::identifier);
    const std::string origin_text(origin);
    return TablePtr(
        secret_attributes_build(schema(), "service", service.c_str(), "origin", origin_text.c_str(), nullptr));
}

// The answer of one asynchronous call. Shared with the call's callback, because a call given
// up at the deadline may outlive the operation that started it.
struct Answer {
    Ref<GAsyncResult> result;
};

void on_answer(GObject*, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<std::shared_ptr<Answer>> answer(static_cast<std::shared_ptr<Answer>*>(data));
    (*answer)->result.reset(G_ASYNC_RESULT(g_object_ref(result)));
}

// The bus answers for a service that is not there (and cannot be started), or the bus is gone.
// Any step may meet it: opening the proxy alone does not ask the service.
bool unreachable(const GError* error) {
    if (error->domain == G_IO_ERROR) return error->code == G_IO_ERROR_CLOSED;
    if (error->domain != G_DBUS_ERROR) return false;
    switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY: return true;
    default: return false;
    }
}

// What a newly opened service mends: a service that went away or was started anew since it was
// opened (the call went to its old bus name), or a session the service no longer knows.
bool stale(const GError* error) {
    if (unreachable(error)) return true;
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD))
        return true;
    const GFreePtr<gchar> remote(g_dbus_error_get_remote_error(error));
    return remote && std::string_view(remote.get()) == "org.freedesktop.Secret.Error.NoSession";
}

// One operation on the service: a private main context, the calling thread's default for the
// operation's life, so that libsecret's callbacks run on this thread and on no other loop (the
// GTK thread's least of all). It turns only while a call is awaited. Two bounds cancel it: the
// service's answers get `deadline` (counted afresh after each prompt), and a prompt that the
// service shows gets `prompt_limit`, the time a person may take to answer it.
class Operation {
public:
    Operation(milliseconds deadline, milliseconds prompt_limit)
        : context_(g_main_context_new()), cancellable_(g_cancellable_new()), deadline_(deadline),
          prompt_limit_(prompt_limit) {
        g_main_context_push_thread_default(context_);
        bound_source_ = timeout(deadline_, &Operation::on_bound);
        current_ = this;
    }

    ~Operation() {
        current_ = nullptr;
        destroy(bound_source_);
        destroy(grace_source_);
        // Lets finished calls release what they hold (a bounded number of turns, none of which
        // waits). A call given up stays behind with the context, which never turns again: its
        // callback cannot run, and what it holds is not freed.
        for (int turn = 0; !given_up_ && turn < 100 && g_main_context_pending(context_); ++turn)
            g_main_context_iteration(context_, FALSE);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // The operation running on this thread, if any: the service's prompt hooks report to it.
    static Operation* current() noexcept { return current_; }

    // Starts a call through start(cancellable, callback, data) and turns the context until it
    // answers. None when the call was given up; no call starts after a bound has passed.
    template <class Start>
    Ref<GAsyncResult> await(Start start) {
        sent_ = !expired_;
        if (!sent_) return {};
        auto answer = std::make_shared<Answer>();
        start(cancellable_.get(), &on_answer, new std::shared_ptr<Answer>(answer));
        while (!answer->result && !given_up_) g_main_context_iteration(context_, TRUE);
        return std::move(answer->result);
    }

    // A prompt is shown: the person has the prompt's own bound to answer it.
    void prompt_shown() {
        prompted_ = true;
        if (expired_) return;
        prompting_ = true;
        restart_bound(prompt_limit_);
    }

    // The prompt ended, answered or dismissed: the service's answers are bounded again.
    void prompt_ended(bool dismissed) {
        dismissed_ = dismissed_ || dismissed;
        if (expired_) return;
        prompting_ = false;
        restart_bound(deadline_);
    }

    // The error of a call that gave no answer or failed: past a bound always a platform failure
    // that names it; after a dismissed prompt, that; a service that is not there, no storage
    // access; else `kind`, with the service's text after `what`.
    Error failure(const GError* error, ErrorKind kind, std::string_view what) const {
        if (expired_ && prompt_expired_)
            return {ErrorKind::PlatformFailure,
                    fmt::format("nobody answered the keyring's prompt within {} s",
                                std::chrono::duration_cast<std::chrono::seconds>(prompt_limit_).count())};
        if (expired_ || error == nullptr)
            return {ErrorKind::PlatformFailure,
                    fmt::format("the secret service gave no answer within {} ms", deadline_.count())};
        if (dismissed_) return dismissed();
        stale_ = !prompted_ && stale(error);
        if (kind == ErrorKind::NoStorageAccess || unreachable(error))
            return {ErrorKind::NoStorageAccess, fmt::format("no secret service: {}", error->message)};
        return {kind, fmt::format("{}: {}", what, error->message)};
    }

    // The error of a change asked of the service in the last call awaited (error: its failure,
    // or none when it gave no answer): past the deadline, when that call had gone out, a service
    // that answers late may still carry it out. Otherwise, and past a prompt's bound, as
    // failure() says.
    Error change_failed(const GError* error, std::string_view what) const {
        if (expired_ && !prompt_expired_ && sent_)
            return {ErrorKind::Unanswered,
                    fmt::format("the secret service gave no answer within {} ms", deadline_.count())};
        return failure(error, ErrorKind::PlatformFailure, what);
    }

    // Whether the call failed in a way a newly opened service may not: the operation may run
    // again on one. Never after a prompt, which the person would see twice.
    bool failed_on_stale_service() const noexcept { return stale_; }

    // What stays locked after the service was asked to unlock it: the person dismissed the
    // prompt, or the service could show none.
    Error locked() const {
        if (dismissed_) return dismissed();
        return {ErrorKind::PlatformFailure, "the keyring is locked"};
    }

private:
    using Handler = gboolean (*)(gpointer);

    static Error dismissed() {
        return {ErrorKind::PlatformFailure, "the keyring's prompt was dismissed, or could not be shown"};
    }

    GSource* timeout(milliseconds delay, Handler handler) {
        GSource* source = g_timeout_source_new(static_cast<guint>(delay.count()));
        g_source_set_callback(source, handler, this, nullptr);
        g_source_attach(source, context_);
        return source;
    }

    static void destroy(GSource* source) {
        if (source == nullptr) return;
        g_source_destroy(source);
        g_source_unref(source);
    }

    void restart_bound(milliseconds bound) {
        destroy(std::exchange(bound_source_, nullptr));
        bound_source_ = timeout(bound, &Operation::on_bound);
    }

    static gboolean on_bound(gpointer data) {
        auto* self = static_cast<Operation*>(data);
        self->expired_ = true;
        self->prompt_expired_ = self->prompting_;
        g_cancellable_cancel(self->cancellable_.get());
        self->grace_source_ = self->timeout(grace, &Operation::on_grace);
        return G_SOURCE_REMOVE;
    }

    static gboolean on_grace(gpointer data) {
        static_cast<Operation*>(data)->given_up_ = true;
        return G_SOURCE_REMOVE;
    }

    static thread_local Operation* current_;

    GMainContext* context_;
    Ref<GCancellable> cancellable_;
    milliseconds deadline_;
    milliseconds prompt_limit_;
    GSource* bound_source_ = nullptr;
    GSource* grace_source_ = nullptr;
    bool prompting_ = false;
    bool prompted_ = false;
    mutable bool stale_ = false;
    bool dismissed_ = false;
    bool expired_ = false;
    bool prompt_expired_ = false;
    bool given_up_ = false;
    bool sent_ = false; // the last call awaited was started
};

thread_local Operation* Operation::current_ = nullptr;

// The service as the store opens it: libsecret's own, but its prompts report to the running
// operation, which then waits for the person instead of the service. A dismissed prompt fails
// the call that asked for it: libsecret hands such a call the service's (empty) result as if
// the prompt had been answered, or no answer at all.
GQuark prompt_error_domain() {
    return g_quark_from_static_string("ks-kept-prompt");
}

// One prompt being performed. libsecret does not tell a dismissed prompt apart, so the prompt's
// own Completed signal is watched too; subscribed first, it is delivered before libsecret's.
struct PromptWatch {
    Operation* operation = nullptr;
    Ref<GDBusConnection> connection;
    guint subscription = 0;
    bool dismissed = false;

    ~PromptWatch() {
        if (subscription != 0) g_dbus_connection_signal_unsubscribe(connection.get(), subscription);
    }
};

void on_prompt_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                         gpointer data) {
    auto* watch = static_cast<PromptWatch*>(data);
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) {
        gboolean dismissed = FALSE;
        g_variant_get_child(parameters, 0, "b", &dismissed);
        watch->dismissed = watch->dismissed || dismissed != FALSE;
    }
}

void on_prompt_performed(GObject* source, GAsyncResult* result, gpointer data) {
    const Ref<GTask> task(G_TASK(data));
    auto* watch = static_cast<PromptWatch*>(g_task_get_task_data(task.get()));
    GErrorPtr error;
    GVariant* value = secret_prompt_perform_finish(SECRET_PROMPT(source), result, error.out());
    const bool dismissed = !error && (value == nullptr || watch->dismissed);
    if (watch->operation != nullptr) watch->operation->prompt_ended(dismissed);
    if (dismissed) {
        if (value != nullptr) g_variant_unref(value);
        g_task_return_new_error(task.get(), prompt_error_domain(), 1, "the prompt was dismissed");
    } else if (value != nullptr) {
        g_task_return_pointer(task.get(), value, reinterpret_cast<GDestroyNotify>(g_variant_unref));
    } else {
        g_task_return_error(task.get(), error.release());
    }
}

void prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type, GCancellable* cancellable,
                  GAsyncReadyCallback callback, gpointer data) {
    GTask* task = g_task_new(self, cancellable, callback, data);
    auto* watch = new PromptWatch;
    g_task_set_task_data(task, watch, [](gpointer w) { delete static_cast<PromptWatch*>(w); });
    watch->operation = Operation::current();
    auto* proxy = G_DBUS_PROXY(prompt);
    watch->connection.reset(G_DBUS_CONNECTION(g_object_ref(g_dbus_proxy_get_connection(proxy))));
    const GFreePtr<gchar> owner(g_dbus_proxy_get_name_owner(proxy));
    watch->subscription = g_dbus_connection_signal_subscribe(
        watch->connection.get(), owner.get(), "org.freedesktop.Secret.Prompt", "Completed",
        g_dbus_proxy_get_object_path(proxy), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_prompt_completed, watch, nullptr);
    if (watch->operation != nullptr) watch->operation->prompt_shown();
    // A cancellation dismisses the prompt at the service; the task answers once it has gone.
    secret_prompt_perform(prompt, nullptr, return_type, cancellable, &on_prompt_performed, task);
}

GVariant* prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

GType service_type() {
    static const GType type = g_type_register_static_simple(
        SECRET_TYPE_SERVICE, "KsKeptSecretService", sizeof(SecretServiceClass),
        [](gpointer klass, gpointer) {
            auto* service = SECRET_SERVICE_CLASS(klass);
            service->prompt_async = &prompt_async;
            service->prompt_finish = &prompt_finish;
        },
        sizeof(SecretService), nullptr, static_cast<GTypeFlags>(0));
    return type;
}

// Any failure to reach the service is no storage access: no session bus, no Secret Service on
// it, or a bus that refuses us.
ks::Result<Ref<SecretService>, Error> open(Operation& operation, SecretServiceFlags flags) {
    auto start = [flags](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_service_open(service_type(), nullptr, flags, cancellable, callback, data);
    };
    const auto answer = operation.await(start);
    if (!answer) return operation.failure(nullptr, ErrorKind::NoStorageAccess, {});
    GErrorPtr error;
    Ref<SecretService> service(secret_service_open_finish(answer.get(), error.out()));
    if (!service) return operation.failure(error.get(), ErrorKind::NoStorageAccess, {});
    return service;
}

// The items of the organization in the default collection, unlocked where the service allows
// it; an empty list when there is no default collection. A locked collection is unlocked first:
// the service lists no item of a keyring it loaded locked.
ks::Result<ItemsPtr, Error> search(Operation& operation, SecretService* service, std::string_view origin,
                                   SecretSearchFlags flags) {
    auto find_collection = [service](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, callback,
                                    data);
    };
    const auto found = operation.await(find_collection);
    if (!found) return operation.failure(nullptr, ErrorKind::PlatformFailure, {});
    GErrorPtr error;
    const Ref<SecretCollection> collection(secret_collection_for_alias_finish(found.get(), error.out()));
    if (error) return operation.failure(error.get(), ErrorKind::PlatformFailure, "the default collection");
    if (!collection) return ItemsPtr();

    if (secret_collection_get_locked(collection.get())) {
        GList* objects = g_list_append(nullptr, collection.get());
        auto unlock = [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
            secret_service_unlock(service, objects, cancellable, callback, data);
        };
        const auto unlocked = operation.await(unlock);
        g_list_free(objects);
        if (!unlocked) return operation.failure(nullptr, ErrorKind::PlatformFailure, {});
        GErrorPtr unlock_error;
        secret_service_unlock_finish(service, unlocked.get(), nullptr, unlock_error.out());
        if (unlock_error) return operation.failure(unlock_error.get(), ErrorKind::PlatformFailure, "unlocking");
        if (secret_collection_get_locked(collection.get())) return operation.locked();
    }

    const auto wanted = attributes(origin);
    auto search_items = [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_collection_search(collection.get(), schema(), wanted.get(), flags, cancellable, callback, data);
    };
    const auto answer = operation.await(search_items);
    if (!answer) return operation.failure(nullptr, ErrorKind::PlatformFailure, {});
    GErrorPtr search_error;
    ItemsPtr items(secret_collection_search_finish(collection.get(), answer.get(), search_error.out()));
    if (search_error) return operation.failure(search_error.get(), ErrorKind::PlatformFailure, "search");
    return items;
}

Error no_entry() {
    return {ErrorKind::NoEntry, "nothing is kept for the organization"};
}

// The service with its encryption session, opened once for every operation of the process, as
// libsecret's own shared service is: a new session costs a key exchange with the service. It is
// used from any thread (libsecret guards the session) and never released.
class SharedService {
public:
    Ref<SecretService> get() {
        const std::lock_guard lock(mutex_);
        if (!service_) return {};
        return Ref<SecretService>(SECRET_SERVICE(g_object_ref(service_.get())));
    }

    void put(SecretService* service) {
        const std::lock_guard lock(mutex_);
        service_.reset(SECRET_SERVICE(g_object_ref(service)));
    }

    void drop(SecretService* service) {
        const std::lock_guard lock(mutex_);
        if (service_.get() == service) service_.reset();
    }

private:
    std::mutex mutex_;
    Ref<SecretService> service_;
};

SharedService& shared() {
    static auto* service = new SharedService; // outlives every thread that may still use it
    return *service;
}

// Runs `run(operation, service)` on the shared service, or on a newly opened one when there is
// none yet or the shared one has gone stale (the call then runs again, with bounds of its own).
// `flags` opens the service; only one with a session is shared.
template <class Run>
auto with_service(const Bounds& bounds, SecretServiceFlags flags, Run run)
    -> decltype(run(std::declval<Operation&>(), nullptr)) {
    if (auto reused = shared().get()) {
        Operation operation(bounds.answer, bounds.prompt);
        auto result = run(operation, reused.get());
        if (result || !operation.failed_on_stale_service()) return result;
        shared().drop(reused.get());
    }
    Operation operation(bounds.answer, bounds.prompt);
    auto service = open(operation, flags);
    if (!service) return service.error();
    if ((flags & SECRET_SERVICE_OPEN_SESSION) != 0) shared().put(service->get());
    return run(operation, service->get());
}

} // namespace

ks::Result<std::string, Error> lookup(std::string_view origin, const Bounds& bounds) {
    auto run = [origin](Operation& operation, SecretService* service) -> ks::Result<std::string, Error> {
        auto items = search(operation, service, origin, SECRET_SEARCH_UNLOCK);
        if (!items) return items.error();
        if (!*items) return no_entry();
        auto* item = static_cast<SecretItem*>((*items)->data);
        if (secret_item_get_locked(item)) return operation.locked();

        auto load = [item](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
            secret_item_load_secret(item, cancellable, callback, data);
        };
        const auto answer = operation.await(load);
        if (!answer) return operation.failure(nullptr, ErrorKind::PlatformFailure, {});
        GErrorPtr error;
        secret_item_load_secret_finish(item, answer.get(), error.out());
        if (error) return operation.failure(error.get(), ErrorKind::PlatformFailure, "reading the secret");
        const ValuePtr value(secret_item_get_secret(item));
        if (!value) return Error(ErrorKind::PlatformFailure, "the secret service gave no secret");
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        return std::string(bytes, length);
    };
    return with_service(bounds, SECRET_SERVICE_OPEN_SESSION, run);
}

ks::Result<void, Error> store(std::string_view origin, std::string_view secret, const Bounds& bounds) {
    const auto wanted = attributes(origin);
    const std::string label = fmt::format("{} sign-in for {}", config::product_name, origin);
    const ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    auto run = [&](Operation& operation, SecretService* service) -> ks::Result<void, Error> {
        auto create = [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
            // Replaces the item with the same attributes, if any, in the same step.
            secret_service_store(service, schema(), wanted.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                 cancellable, callback, data);
        };
        const auto answer = operation.await(create);
        if (!answer) return operation.change_failed(nullptr, {});
        GErrorPtr error;
        secret_service_store_finish(service, answer.get(), error.out());
        if (error) return operation.change_failed(error.get(), "storing the secret");
        return {};
    };
    return with_service(bounds, SECRET_SERVICE_OPEN_SESSION, run);
}

ks::Result<void, Error> clear(std::string_view origin, const Bounds& bounds) {
    auto run = [origin](Operation& operation, SecretService* service) -> ks::Result<void, Error> {
        const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
        auto items = search(operation, service, origin, flags);
        if (!items) return items.error();
        if (!*items) return no_entry();
        for (GList* each = items->get(); each != nullptr; each = each->next)
            if (secret_item_get_locked(static_cast<SecretItem*>(each->data))) return operation.locked();

        for (GList* each = items->get(); each != nullptr; each = each->next) {
            auto* item = static_cast<SecretItem*>(each->data);
            auto remove = [item](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
                secret_item_delete(item, cancellable, callback, data);
            };
            const auto answer = operation.await(remove);
            if (!answer) return operation.change_failed(nullptr, {});
            GErrorPtr error;
            secret_item_delete_finish(item, answer.get(), error.out());
            if (error) return operation.change_failed(error.get(), "deleting the item");
        }
        return {};
    };
    // Deleting needs no session: the shared service is used when there is one.
    return with_service(bounds, SECRET_SERVICE_NONE, run);
}

} // namespace ks::desktop::kept::secret_service
