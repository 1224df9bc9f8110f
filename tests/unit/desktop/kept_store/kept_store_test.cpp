// The kept-sign-in store over a real Secret Service: gnome-keyring on the private session bus
// that scripts/test starts. Without a reachable, unlocked keyring these tests fail: a run that
// cannot reach one has not tested the store. The tests of a missing, slow or hanging service run
// in child processes with buses of their own. The read that the restore uses is also tested over
// a store of the tests.
#include "block_on.hpp"
#include "desktop_parts.hpp"
#include "desktop_process.hpp"
#include "fake_cell.hpp"
#include "fake_shell.hpp"
#include "parsed_url.hpp"

#include <ks/base/glib_handle.hpp>
#include <ks/base/http_client.hpp>
#include <ks/base/log.hpp>
#include <ks/base/url.hpp>
#include <ks/desktop/config/config.hpp>
#include <ks/desktop/desktop.hpp>
#include <ks/desktop/kept/kept.hpp>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using ks::desktop::kept::System;
using namespace std::chrono_literals;

constexpr const char* no_store = "no credential store: the sign-in is not kept";
constexpr const char* not_read = "the kept sign-in could not be read";
constexpr const char* not_kept = "the sign-in is not kept: the person signs in at the next start";
constexpr const char* not_forgotten = "the kept sign-in could not be forgotten";
constexpr const char* kept_late = "the keyring did not answer in time: the sign-in may not be kept at the next start";
constexpr const char* forgotten_late = "the keyring did not answer in time: the sign-in may still be kept";

class LogEnvironment : public testing::Environment {
public:
    void SetUp() override {
        ::setenv("NO_COLOR", "1", 1);
        // GLib's and libsecret's own warnings show too, so that "no line" means none of theirs.
        ::setenv("KESTRUNE_LOG", "warn,ks_desktop=info", 1);
        ks::log::install();
    }
};
const auto* const log_environment = testing::AddGlobalTestEnvironment(new LogEnvironment);

// One WARN line of the store: its message and its err field.
struct Warning {
    std::string message;
    std::string err;
};

// Every line of standard error, and the store's WARN lines among them.
struct Log {
    std::vector<std::string> lines;

    std::vector<Warning> warnings() const {
        constexpr std::string_view prefix = " WARN ks_desktop::kept: ";
        std::vector<Warning> out;
        for (const auto& line : lines) {
            const auto at = line.find(prefix);
            if (at == std::string::npos) continue;
            const std::string rest = line.substr(at + prefix.size());
            const auto err = rest.find(" err=");
            if (err == std::string::npos)
                out.push_back({rest, {}});
            else
                out.push_back({rest.substr(0, err), rest.substr(err + 5)});
        }
        return out;
    }
};

Log parse_log(const std::string& text) {
    Log log;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) log.lines.push_back(line);
    return log;
}

template <class F>
Log logged(F&& run) {
    testing::internal::CaptureStderr();
    std::forward<F>(run)();
    return parse_log(testing::internal::GetCapturedStderr());
}

// The log holds one line: the store's WARN with this message, its err holding `err`.
void expect_one_warning(const Log& log, const char* message, const char* err) {
    const auto warnings = log.warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(warnings[0].message, message);
    EXPECT_NE(warnings[0].err.find(err), std::string::npos) << warnings[0].err;
}

using ks::test::url;

// --- The keyring as another program sees it: libsecret directly, the same schema and
// attributes, any collection.

const SecretSchema* schema() {
    static const SecretSchema kept = [] {
        SecretSchema s{};
        s.name = ks::desktop::config::identifier.data();
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"origin", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &kept;
}

const std::string identifier(ks::desktop::config::identifier);

using SecretValuePtr = ks::unique_handle<SecretValue*, ks::release_with<secret_value_unref>>;

void write_item(const std::string& origin, const std::string& bytes,
                const char* collection = SECRET_COLLECTION_DEFAULT) {
    const SecretValuePtr value(secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain"));
    ks::GErrorPtr error;
    secret_password_store_binary_sync(schema(), collection, "written by another program", value.get(), nullptr,
                                      error.out(), "service", identifier.c_str(), "origin", origin.c_str(), nullptr);
    if (error) FAIL() << "another program could not write its item: " << error->message;
}

// The item's secret bytes, or none when there is no item.
std::optional<std::string> item(const std::string& origin) {
    ks::GErrorPtr error;
    const SecretValuePtr value(secret_password_lookup_binary_sync(
        schema(), nullptr, error.out(), "service", identifier.c_str(), "origin", origin.c_str(), nullptr));
    if (error) ADD_FAILURE() << "lookup failed: " << error->message;
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes, length);
}

void remove_item(const std::string& origin) {
    secret_password_clear_sync(schema(), nullptr, nullptr, "service", identifier.c_str(), "origin", origin.c_str(),
                               nullptr);
}

// The secrets of the organization's items in the collection with that alias ("default",
// "session"), as another program finds them there.
std::vector<std::string> secrets_in(const char* alias, const std::string& origin) {
    std::vector<std::string> out;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
    if (service == nullptr) {
        ADD_FAILURE() << "no secret service";
        return out;
    }
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, alias, SECRET_COLLECTION_NONE, nullptr, nullptr);
    if (collection != nullptr) {
        GHashTable* wanted =
            secret_attributes_build(schema(), "service", identifier.c_str(), "origin", origin.c_str(), nullptr);
        const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
        GList* items = secret_collection_search_sync(collection, schema(), wanted, flags, nullptr, nullptr);
        for (GList* each = items; each != nullptr; each = each->next) {
            SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(each->data));
            gsize length = 0;
            const gchar* bytes = value != nullptr ? secret_value_get(value, &length) : "";
            out.emplace_back(bytes, length);
            if (value != nullptr) secret_value_unref(value);
        }
        g_list_free_full(items, g_object_unref);
        g_hash_table_unref(wanted);
        g_object_unref(collection);
    }
    g_object_unref(service);
    return out;
}

// True when a Secret Service with an unlocked default collection answers on the session bus.
// Never starts a bus of its own, and gives up after ten seconds.
bool keyring_reachable() {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return false;
    GCancellable* cancellable = g_cancellable_new();
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!finished.wait_for(lock, 10s, [&] { return done; })) g_cancellable_cancel(cancellable);
    });
    bool reachable = false;
    if (SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, nullptr)) {
        if (SecretCollection* collection = secret_collection_for_alias_sync(
                service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, nullptr)) {
            reachable = !secret_collection_get_locked(collection);
            g_object_unref(collection);
        }
        g_object_unref(service);
    }
    {
        const std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_one();
    watchdog.join();
    g_object_unref(cancellable);
    return reachable;
}

class KeptStore : public testing::Test {
protected:
    static void SetUpTestSuite() { reachable_ = keyring_reachable(); }

    void SetUp() override {
        if (!reachable_)
            FAIL() << "no unlocked keyring answers on the session bus within 10 s (scripts/test provides one)";
    }

    void TearDown() override {
        for (const auto& origin : used_) remove_item(origin);
    }

    // An organization address whose item this test removes again at its end.
    ks::url::Url origin(const std::string& text) {
        auto parsed = url(text);
        used_.push_back(parsed.href());
        return parsed;
    }

    System store;

private:
    static inline bool reachable_ = false;
    std::vector<std::string> used_;
};

TEST_F(KeptStore, KeepsReadsReplacesAndForgetsWithoutALine) {
    const auto cell = origin("https://cell.kept.test/");
    const Log log = logged([&] {
        EXPECT_EQ(store.read(cell), std::nullopt);
        store.forget(cell);

        store.keep(cell, "first");
        EXPECT_EQ(store.read(cell), "first");
        // Empty is a value, not nothing.
        store.keep(cell, "");
        EXPECT_EQ(store.read(cell), "");
        store.keep(cell, "second");
        EXPECT_EQ(store.read(cell), "second");
        // Another program finds it by the schema and the two attributes.
        EXPECT_EQ(item("https://cell.kept.test/"), "second");

        store.forget(cell);
        EXPECT_EQ(store.read(cell), std::nullopt);
        EXPECT_EQ(item("https://cell.kept.test/"), std::nullopt);
        store.forget(cell);
    });
    EXPECT_EQ(log.lines, std::vector<std::string>{});
}

TEST_F(KeptStore, EverySchemeHostAndPortHasAnItemOfItsOwn) {
    const std::vector<std::string> addresses = {"https://ports.kept.test/", "https://ports.kept.test:8443/",
                                                "http://ports.kept.test/", "http://ports.kept.test:8443/",
                                                "https://other.ports.kept.test/"};
    std::vector<ks::url::Url> origins;
    for (const auto& address : addresses) origins.push_back(origin(address));

    const Log log = logged([&] {
        for (std::size_t i = 0; i < origins.size(); ++i) store.keep(origins[i], "session " + addresses[i]);
        for (std::size_t i = 0; i < origins.size(); ++i)
            EXPECT_EQ(store.read(origins[i]), "session " + addresses[i]) << addresses[i];

        // The default port is no port: the same address, the same item.
        EXPECT_EQ(store.read(url("https://ports.kept.test:443/")), "session https://ports.kept.test/");

        store.forget(origins[1]);
        EXPECT_EQ(store.read(origins[1]), std::nullopt);
        EXPECT_EQ(store.read(origins[0]), "session https://ports.kept.test/");
        EXPECT_EQ(store.read(origins[3]), "session http://ports.kept.test:8443/");
    });
    EXPECT_EQ(log.lines, std::vector<std::string>{});
}

// "https://" + host + "/", `bytes` long in all; the host's labels stay short.
std::string address_of_length(std::size_t bytes) {
    const std::size_t host_length = bytes - std::string("https://.test/").size();
    std::string host;
    for (std::size_t i = 0; i < host_length; ++i) host += (i % 50 == 49) ? '.' : 'a';
    return "https://" + host + ".test/";
}

TEST_F(KeptStore, AnAddressOver513BytesTouchesNothing) {
    const auto longest = origin(address_of_length(513));
    ASSERT_EQ(longest.href().size(), 513u);
    const Log fits = logged([&] {
        store.keep(longest, "kept");
        EXPECT_EQ(store.read(longest), "kept");
        store.forget(longest);
        EXPECT_EQ(store.read(longest), std::nullopt);
    });
    EXPECT_EQ(fits.lines, std::vector<std::string>{});

    const auto too_long = origin(address_of_length(514));
    ASSERT_EQ(too_long.href().size(), 514u);
    // Put there by another program: no operation of the store may find it.
    write_item(too_long.href(), "theirs");
    const Log refused = logged([&] {
        EXPECT_EQ(store.read(too_long), std::nullopt);
        store.keep(too_long, "ours");
        store.forget(too_long);
    });
    const auto warnings = refused.warnings();
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(refused.lines.size(), 3u);
    for (const auto& warning : warnings) {
        EXPECT_EQ(warning.message, no_store);
        EXPECT_NE(warning.err.find("514 bytes, over the limit of 513"), std::string::npos) << warning.err;
    }
    EXPECT_EQ(item(too_long.href()), "theirs");
}

TEST_F(KeptStore, AValueThatIsNotTextIsReportedAndLeftInPlace) {
    const auto cell = origin("https://foreign.kept.test/");
    const std::string bytes("\xFF\xFE"
                            "a\0",
                            4);
    write_item(cell.href(), bytes);

    const Log log = logged([&] { EXPECT_EQ(store.read(cell), std::nullopt); });
    ASSERT_NO_FATAL_FAILURE(expect_one_warning(log, not_read, "not UTF-8"));
    EXPECT_EQ(item(cell.href()), bytes);

    // Until a keep replaces it.
    store.keep(cell, "ours");
    EXPECT_EQ(store.read(cell), "ours");
    EXPECT_EQ(item(cell.href()), "ours");
}

TEST_F(KeptStore, SeveralThreadsUseTheStoreAtOnce) {
    constexpr int threads = 8;
    std::vector<ks::url::Url> origins;
    for (int i = 0; i < threads; ++i) origins.push_back(origin("https://thread" + std::to_string(i) + ".kept.test/"));
    std::vector<std::optional<std::string>> kept(threads), forgotten(threads);
    const Log log = logged([&] {
        std::vector<std::thread> running;
        for (int i = 0; i < threads; ++i)
            running.emplace_back([&, i] {
                store.keep(origins[i], "session " + std::to_string(i));
                kept[i] = store.read(origins[i]);
                store.forget(origins[i]);
                forgotten[i] = store.read(origins[i]);
            });
        for (auto& thread : running) thread.join();
    });
    for (int i = 0; i < threads; ++i) {
        EXPECT_EQ(kept[i], "session " + std::to_string(i));
        EXPECT_EQ(forgotten[i], std::nullopt);
    }
    EXPECT_EQ(log.lines, std::vector<std::string>{});
}

TEST_F(KeptStore, OnlyTheDefaultCollectionIsReadWrittenOrCleared) {
    const auto cell = origin("https://collections.kept.test/");
    // Another program's item under the same schema and attributes in the session collection.
    write_item(cell.href(), "theirs", SECRET_COLLECTION_SESSION);
    ASSERT_EQ(secrets_in(SECRET_COLLECTION_SESSION, cell.href()), std::vector<std::string>{"theirs"});

    const Log log = logged([&] {
        EXPECT_EQ(store.read(cell), std::nullopt);
        store.keep(cell, "ours");
        EXPECT_EQ(secrets_in(SECRET_COLLECTION_DEFAULT, cell.href()), std::vector<std::string>{"ours"});
        EXPECT_EQ(secrets_in(SECRET_COLLECTION_SESSION, cell.href()), std::vector<std::string>{"theirs"});
        EXPECT_EQ(store.read(cell), "ours");
        store.forget(cell);
        EXPECT_EQ(secrets_in(SECRET_COLLECTION_DEFAULT, cell.href()), std::vector<std::string>{});
        EXPECT_EQ(secrets_in(SECRET_COLLECTION_SESSION, cell.href()), std::vector<std::string>{"theirs"});
        EXPECT_EQ(store.read(cell), std::nullopt);
    });
    EXPECT_EQ(log.lines, std::vector<std::string>{});
    // TearDown's clear finds it in any collection.
}

// --- The read that the restore uses: a kept value reaches the window only when the session
// cookie can carry it as it is.

// A store of the tests: a map.
class MapStore final : public ks::desktop::kept::Store {
public:
    std::optional<std::string> read(const ks::url::Url& origin) override {
        const std::lock_guard lock(mutex_);
        const auto it = kept_.find(origin.href());
        if (it == kept_.end()) return std::nullopt;
        return it->second;
    }
    void keep(const ks::url::Url& origin, const std::string& session) override {
        const std::lock_guard lock(mutex_);
        kept_[origin.href()] = session;
    }
    void forget(const ks::url::Url& origin) override {
        const std::lock_guard lock(mutex_);
        kept_.erase(origin.href());
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> kept_;
};

// The restore of the fake cell's organization into a main window of the fake shell.
class Restore {
public:
    explicit Restore(std::shared_ptr<ks::desktop::kept::Store> store) : app_(ks::test::FakeApp::create()) {
        auto client = ks::http::Client::create({std::string(ks::desktop::config::user_agent)});
        if (!client) throw std::runtime_error("no HTTP client");
        desktop_ = ks::test::build_desktop(
            {.app = app_, .client = *client, .address = url(cell.origin()), .kept = std::move(store)});
        EXPECT_TRUE(app_->manage(desktop_));
        app_->run_on_main([&] {
            EXPECT_TRUE(app_->build_window({.label = "main", .url = "kestrune://app/index.html?view=opening"}));
        });
    }
    ~Restore() { app_->drain(); }
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;

    // Runs the restore; the session cookie the window was given, if any.
    std::optional<std::string> run() {
        ks::test::block_on(app_->executor(), ks::desktop::kept::restore(desktop_, url(cell.origin())));
        for (const auto& cookie : app_->cookies())
            if (cookie.name == cell.session_name()) return cookie.value;
        return std::nullopt;
    }

    // The checks of the kept value that reached the cell.
    std::size_t checks() { return cell.server().requests("GET", "/api/me").size(); }

    ks::test::FakeCell cell;

private:
    std::shared_ptr<ks::test::FakeApp> app_;
    std::shared_ptr<ks::desktop::Desktop> desktop_;
};

// Every byte a session value may hold, once, inside visible ones.
std::string carried_bytes() {
    std::string out = "s\t";
    for (int c = 0x20; c <= 0x7E; ++c)
        if (c != ';') out += static_cast<char>(c);
    return out + "s";
}

struct ValueCase {
    const char* name;
    std::string value;
    const char* err = nullptr; // part of the WARN line's err; none: the value is carried
};

constexpr const char* not_carried = "a byte the session cookie cannot carry";

// The one rule of the keep and the read: what the web view sends back to the cell unchanged.
const std::vector<ValueCase>& value_cases() {
    static const std::vector<ValueCase> cases = {
        {"the cell's form", "session-1-Zt4"},
        {"every byte carried", carried_bytes()},
        {"a space", "s s"},
        {"a tab", "s\ts"},
        {"a comma", "s,s"},
        {"a double quote inside", "s\"s"},
        {"one double quote", "\"s"},
        {"in double quotes", "\"session-1\""},
        {"a backslash", "s\\s"},
        {"1,280 characters: the limit", std::string(1280, 's')},
        {"a line break and a header", "s\r\nX-Injected: 1", not_carried},
        {"a line feed", "s\ns", not_carried},
        {"a carriage return", "s\rs", not_carried},
        {"a NUL", std::string("s\0s", 3), not_carried},
        {"DEL", "s\x7Fs", not_carried},
        {"another control", "s\x1Bs", not_carried},
        {"a semicolon", "s;X=1", not_carried},
        {"not ASCII", "s\xC3\xA9s", not_carried},
        {"outside the Basic Multilingual Plane", "s\xF0\x9F\x94\x91", not_carried},
        {"a leading space", " s", "begins or ends with a blank"},
        {"a trailing tab", "s\t", "begins or ends with a blank"},
        {"1,281 characters", std::string(1281, 's'), "1281 characters, over the limit of 1280"},
        {"200,000 characters", std::string(200'000, 's'), "200000 characters, over the limit of 1280"},
    };
    return cases;
}

// One case through the restore: a value the cookie can carry is checked at the cell and set;
// any other is reported once as unreadable, neither sent nor set, and stays kept.
void expect_restore(const ValueCase& c, ks::desktop::kept::Store& store, Restore& restore, const ks::url::Url& cell) {
    SCOPED_TRACE(c.name);
    restore.cell.add_session(c.value);
    std::optional<std::string> set;
    const Log log = logged([&] { set = restore.run(); });
    if (c.err == nullptr) {
        EXPECT_EQ(log.lines, std::vector<std::string>{});
        EXPECT_EQ(restore.checks(), 1u);
        EXPECT_EQ(set, c.value);
    } else {
        ASSERT_NO_FATAL_FAILURE(expect_one_warning(log, not_read, c.err));
        EXPECT_EQ(restore.checks(), 0u);
        EXPECT_EQ(set, std::nullopt);
    }
    EXPECT_EQ(store.read(cell), c.value);
}

// Put there without the keep (another program, an earlier version): the read holds to the rule.
TEST(KeptRead, AValueTheSessionCookieCannotCarryIsUnreadableAndStaysKept) {
    for (const auto& c : value_cases()) {
        auto store = std::make_shared<MapStore>();
        Restore restore(store);
        const auto cell = url(restore.cell.origin());
        store->keep(cell, c.value);
        expect_restore(c, *store, restore, cell);
    }
}

TEST_F(KeptStore, AValueTheSessionCookieCannotCarryIsUnreadableAndStaysKept) {
    auto system = std::make_shared<System>();
    for (const auto& c : value_cases()) {
        if (c.value.find('\0') != std::string::npos) continue; // the map store's case is enough
        Restore restore(system);
        const auto cell = origin(restore.cell.origin());
        // Written by another program, past the store's own limits.
        write_item(cell.href(), c.value);
        expect_restore(c, store, restore, cell);
        EXPECT_EQ(item(cell.href()), c.value) << c.name;
        remove_item(cell.href());
    }
}

// Through the keep and then the restore's read: every value either comes back into the window at
// the next start, or is refused at the keep with its reason, and what was kept before stays.
TEST_F(KeptStore, AValueTheKeepTakesIsGivenBackAtTheNextStart) {
    auto system = std::make_shared<System>();
    for (const auto& c : value_cases()) {
        SCOPED_TRACE(c.name);
        Restore restore(system);
        const auto cell = origin(restore.cell.origin());
        restore.cell.add_session("earlier");
        restore.cell.add_session(c.value);
        store.keep(cell, "earlier");
        const Log kept = logged([&] { store.keep(cell, c.value); });
        std::optional<std::string> set;
        const Log read = logged([&] { set = restore.run(); });
        EXPECT_EQ(read.lines, std::vector<std::string>{});
        if (c.err == nullptr) {
            EXPECT_EQ(kept.lines, std::vector<std::string>{});
            EXPECT_EQ(set, c.value);
        } else {
            ASSERT_NO_FATAL_FAILURE(expect_one_warning(kept, not_kept, c.err));
            EXPECT_EQ(set, "earlier");
        }
        EXPECT_EQ(restore.checks(), 1u);
        remove_item(cell.href());
    }
}

// --- Without a usable Secret Service. The session bus of a process is fixed at its first use,
// so each case runs one of the child tests below in a process of its own, on a bus of its own.

constexpr const char* child_address = "https://child.kept.test/";

// Shell: a function `owner` that prints the process id of the keyring owning its name on the
// session bus, or nothing.
constexpr const char* keyring_owner =
    "owner() { gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
    "--method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets 2>/dev/null | "
    "sed -E 's/.* ([0-9]+).*/\\1/'; }; ";

// Not run on their own: the children of the KeptStoreUnusable tests.
TEST(KeptStoreChild, DISABLED_ReadsKeepsAndForgets) {
    System store;
    const auto cell = url(child_address);
    EXPECT_EQ(store.read(cell), std::nullopt);
    store.keep(cell, "session");
    store.forget(cell);
}

TEST(KeptStoreChild, DISABLED_ReadsKeepsAndForgetsWhileLocked) {
    System store;
    const auto cell = url(child_address);
    store.keep(cell, "session");
    ASSERT_EQ(item(child_address), "session");
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
    ASSERT_NE(collection, nullptr);
    GList* objects = g_list_append(nullptr, collection);
    EXPECT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr), 1);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);

    EXPECT_EQ(store.read(cell), std::nullopt);
    store.keep(cell, "other");
    store.forget(cell);
}

// The keyring's process ends and a new one takes its place, with the same keyring on disk.
void start_keyring_anew() {
    int status = 0;
    const auto output = ks::test::shell_output(
        std::string(keyring_owner) +
            "pid=$(owner); [ -n \"$pid\" ] || exit 3; kill $pid; "
            "for i in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.05; done; "
            "printf %s pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null; "
            "for i in $(seq 100); do new=$(owner); [ -n \"$new\" ] && [ \"$new\" != \"$pid\" ] && exit 0; "
            "sleep 0.05; done; exit 4",
        &status);
    ASSERT_EQ(status, 0) << output;
}

// A store that was used goes on working with a keyring started anew: what it opened once for
// the old one is not used for the new one.
TEST(KeptStoreChild, DISABLED_ReadsKeepsAndForgetsAfterTheKeyringStartsAnew) {
    System store;
    const auto cell = url(child_address);
    store.keep(cell, "session");
    ASSERT_EQ(store.read(cell), "session");
    start_keyring_anew();
    EXPECT_EQ(store.read(cell), "session");
    store.keep(cell, "other");
    EXPECT_EQ(store.read(cell), "other");
    store.forget(cell);
    EXPECT_EQ(store.read(cell), std::nullopt);
}

// The keyring stops for some seconds and then goes on, as one that the bus is still starting, or
// one on a busy machine: the read waits for it.
TEST(KeptStoreChild, DISABLED_WaitsForAKeyringSlowForSomeSeconds) {
    System store;
    const auto cell = url(child_address);
    store.keep(cell, "session");
    int status = 0;
    const auto output =
        ks::test::shell_output(std::string(keyring_owner) + "pid=$(owner); [ -n \"$pid\" ] || exit 3; kill -STOP $pid; "
                                                            "(sleep 8; kill -CONT $pid) >/dev/null 2>&1 &",
                               &status);
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(store.read(cell), "session");
    store.forget(cell);
}

// The keyring to stop, and the call at whose sending it stops. Read by the bus's own thread.
struct StopAt {
    pid_t keyring = 0;
    const char* interface = nullptr;
    const char* member = nullptr;
    std::atomic<bool> stopped{false};
};

GDBusMessage* stop_keyring_at(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    auto* at = static_cast<StopAt*>(data);
    // Stopped before the call is written to the bus: the keyring cannot answer it until it goes on.
    if (!incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0(g_dbus_message_get_interface(message), at->interface) == 0 &&
        g_strcmp0(g_dbus_message_get_member(message), at->member) == 0 && !at->stopped.exchange(true))
        ::kill(at->keyring, SIGSTOP);
    return message;
}

// Runs `operation` with the keyring stopped from the moment this process sends it the call
// `member` of `interface` until `operation` has returned: every call before that one is
// answered, that one only after the store gave up on it, and the keyring then carries it out.
// One use per process.
template <class F>
void answered_late(const char* interface, const char* member, F&& operation) {
    int status = 0;
    const auto pid = ks::test::shell_output(std::string(keyring_owner) + "owner", &status);
    ASSERT_EQ(status, 0);
    ASSERT_FALSE(pid.empty());
    // The filter may still run after its removal: what it reads outlives it.
    static StopAt at;
    ASSERT_FALSE(at.stopped);
    at.keyring = static_cast<pid_t>(std::stoi(pid));
    at.interface = interface;
    at.member = member;
    // The connection that libsecret shares.
    const ks::GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    ASSERT_TRUE(bus);
    const guint filter = g_dbus_connection_add_filter(bus.get(), &stop_keyring_at, &at, nullptr);
    std::forward<F>(operation)();
    g_dbus_connection_remove_filter(bus.get(), filter);
    const bool stopped = at.stopped;
    if (stopped) ::kill(at.keyring, SIGCONT);
    ASSERT_TRUE(stopped) << member << " was never sent";
}

// The store asked for goes out and is carried out once the keyring goes on: the keep may not say
// that nothing is kept.
TEST(KeptStoreChild, DISABLED_KeepsThroughAKeyringThatAnswersPastTheDeadline) {
    System store;
    const auto cell = url(child_address);
    answered_late("org.freedesktop.Secret.Collection", "CreateItem", [&] { store.keep(cell, "session"); });
    EXPECT_EQ(store.read(cell), "session");
    store.forget(cell);
}

// The delete goes out and is carried out once the keyring goes on: the forget may not say that
// the sign-in could not be forgotten.
TEST(KeptStoreChild, DISABLED_ForgetsThroughAKeyringThatAnswersPastTheDeadline) {
    System store;
    const auto cell = url(child_address);
    store.keep(cell, "session");
    answered_late("org.freedesktop.Secret.Item", "Delete", [&] { store.forget(cell); });
    EXPECT_EQ(store.read(cell), std::nullopt);
}

// The keyring stops while the forget still looks for the item: the delete never goes out, and
// the item stays.
TEST(KeptStoreChild, DISABLED_ForgetsNothingWhenTheKeyringStopsBeforeTheDelete) {
    System store;
    const auto cell = url(child_address);
    store.keep(cell, "session");
    answered_late("org.freedesktop.Secret.Collection", "SearchItems", [&] { store.forget(cell); });
    EXPECT_EQ(store.read(cell), "session");
    store.forget(cell);
}

bool have(const char* program) {
    int status = 0;
    ks::test::shell_output(std::string("command -v ") + program + " >/dev/null", &status);
    return status == 0;
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs the cases named in `names`: each runs the store's three operations in a child process on a
// bus of its own.
void run_unusable_cases(const std::vector<std::string>& names) {
    for (const char* program : {"dbus-run-session", "gnome-keyring-daemon", "gdbus"})
        if (!have(program)) FAIL() << program << " is needed (scripts/setup installs it)";

    const std::filesystem::path home = ks::test::shell_output("mktemp -d");
    const std::filesystem::path bare_bus = home / "bare-bus.conf";
    {
        // A session bus on which no service can be started.
        std::ofstream(bare_bus)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>\n"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    const std::string self = quoted(std::filesystem::read_symlink("/proc/self/exe").string()) +
                             " --gtest_also_run_disabled_tests --gtest_filter=KeptStoreChild.DISABLED_";
    const std::string child = self + "ReadsKeepsAndForgets";
    // The keyring answers on the bus only some time after its start has returned.
    const std::string unlocked_keyring =
        "printf %s pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null; "
        "for i in $(seq 100); do gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.GetNameOwner org.freedesktop.secrets >/dev/null 2>&1 && break; sleep 0.1; "
        "done; ";
    // The keyring's process, found through the bus once it has taken its name there, stopped
    // until the shell ends.
    const std::string stopped_keyring =
        std::string(keyring_owner) +
        "for i in $(seq 100); do pid=$(owner); [ -n \"$pid\" ] && break; "
        "sleep 0.1; done; [ -n \"$pid\" ] || exit 3; trap 'kill -CONT $pid' EXIT INT TERM; kill -STOP $pid; ";

    struct Case {
        const char* name;
        std::string command;                                       // what runs the child, through sh
        std::vector<std::pair<const char*, const char*>> warnings; // message, part of its err
    };
    const std::vector<Case> cases = {
        {"no session bus",
         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + quoted((home / "no-bus").string()) + " " + child,
         {{not_read, "no secret service"}, {not_kept, "no secret service"}, {not_forgotten, "no secret service"}}},
        {"a session bus without the Secret Service",
         "dbus-run-session --config-file=" + quoted(bare_bus.string()) + " -- " + child,
         {{not_read, "no secret service"}, {not_kept, "no secret service"}, {not_forgotten, "no secret service"}}},
        // A keyring that has stopped: the bus takes every call and nothing ever answers.
        {"a service that never answers",
         "dbus-run-session -- sh -c " + quoted(unlocked_keyring + stopped_keyring + child),
         {{not_read, "no answer within 25000 ms"},
          {not_kept, "no answer within 25000 ms"},
          {not_forgotten, "no answer within 25000 ms"}}},
        {"a keyring that answers a keep past its deadline",
         "dbus-run-session -- sh -c " +
             quoted(unlocked_keyring + self + "KeepsThroughAKeyringThatAnswersPastTheDeadline"),
         {{kept_late, "no answer within 25000 ms"}}},
        {"a keyring that answers a forget's delete past its deadline",
         "dbus-run-session -- sh -c " +
             quoted(unlocked_keyring + self + "ForgetsThroughAKeyringThatAnswersPastTheDeadline"),
         {{forgotten_late, "no answer within 25000 ms"}}},
        {"a keyring that stops before a forget's delete",
         "dbus-run-session -- sh -c " +
             quoted(unlocked_keyring + self + "ForgetsNothingWhenTheKeyringStopsBeforeTheDelete"),
         {{not_forgotten, "no answer within 25000 ms"}}},
        {"a keyring slow for some seconds",
         "dbus-run-session -- sh -c " + quoted(unlocked_keyring + self + "WaitsForAKeyringSlowForSomeSeconds"),
         {}},
        // Without a display the keyring cannot show its prompt to unlock, and reports it as
        // dismissed: the item stays locked, which is a failure, never "nothing kept".
        {"a locked keyring",
         "dbus-run-session -- sh -c " + quoted(unlocked_keyring + self + "ReadsKeepsAndForgetsWhileLocked"),
         {{not_read, "could not be shown"}, {not_kept, "could not be shown"}, {not_forgotten, "could not be shown"}}},
        {"a keyring started anew between operations",
         "dbus-run-session -- sh -c " +
             quoted(unlocked_keyring + self + "ReadsKeepsAndForgetsAfterTheKeyringStartsAnew"),
         {}},
    };

    for (const auto& name : names)
        ASSERT_TRUE(std::any_of(cases.begin(), cases.end(), [&](const Case& c) { return name == c.name; })) << name;
    for (const auto& c : cases) {
        if (std::find(names.begin(), names.end(), c.name) == names.end()) continue;
        SCOPED_TRACE(c.name);
        const auto run = home / "run";
        ks::test::shell_output("rm -rf " + quoted(run.string()) + " && mkdir -m 700 -p " + quoted(run.string()));
        // Nothing may prompt on the display the other tests share.
        const std::string environment =
            "env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY HOME=" + quoted(run.string()) +
            " XDG_RUNTIME_DIR=" + quoted(run.string()) + " XDG_DATA_HOME=" + quoted((run / "data").string()) +
            " XDG_CONFIG_HOME=" + quoted((run / "config").string()) + " ";
        // The output goes to a file: a service the child's bus started may outlive it. The
        // timeout only keeps a hung child from hanging the suite.
        const auto output_file = home / "output";
        int status = 0;
        const auto started = std::chrono::steady_clock::now();
        ks::test::shell_output(environment + "timeout -k 5 150 sh -c " + quoted(c.command) + " >" +
                                   quoted(output_file.string()) + " 2>&1",
                               &status);
        const auto took = std::chrono::steady_clock::now() - started;
        // In time: each of the three operations ends within the store's deadline of 25 s and the
        // second it grants a cancelled call, and the child's bus and keyring start within 15 s.
        EXPECT_LT(took, 3 * (25s + 1s) + 15s) << c.name;
        std::ifstream in(output_file);
        const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(status, 0) << output;
        const auto warnings = parse_log(output).warnings();
        ASSERT_EQ(warnings.size(), c.warnings.size()) << output;
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            EXPECT_EQ(warnings[i].message, c.warnings[i].first);
            EXPECT_NE(warnings[i].err.find(c.warnings[i].second), std::string::npos) << warnings[i].err;
        }
    }
    ks::test::shell_output("rm -rf " + quoted(home.string()));
}

// Apart from the others: its three deadlines alone take most of a test's time limit.
TEST(KeptStoreUnusable, AServiceThatNeverAnswersCostsEachOperationItsDeadline) {
    run_unusable_cases({"a service that never answers"});
}

// Apart from the others too: the keep waits out its deadline.
TEST(KeptStoreUnusable, AKeepThatTheKeyringAnswersLateIsNotReportedAsLost) {
    run_unusable_cases({"a keyring that answers a keep past its deadline"});
}

// Apart as well, each waiting out the forget's deadline: whether the delete had gone out.
TEST(KeptStoreUnusable, AForgetThatTheKeyringAnswersLateIsNotReportedAsFailed) {
    run_unusable_cases({"a keyring that answers a forget's delete past its deadline"});
}

TEST(KeptStoreUnusable, AForgetGivenUpBeforeItsDeleteIsReportedAsFailed) {
    run_unusable_cases({"a keyring that stops before a forget's delete"});
}

TEST(KeptStoreUnusable, EachOperationFailsOnceAndInTime) {
    run_unusable_cases({"no session bus", "a session bus without the Secret Service", "a keyring slow for some seconds",
                        "a locked keyring", "a keyring started anew between operations"});
}

} // namespace
