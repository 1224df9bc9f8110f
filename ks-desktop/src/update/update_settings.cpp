/*
 * Reads the updater plugin's JSON settings into a Settings record and decides whether the start-up
 * check lets updates run at all. read_feed is the single parser. It accepts an object, keyed by
 * camel-case names plus the kebab-case names the Reader allows, or an array in field order, and
 * passes each present value to read_field by its index in fields. Only the updater's reading also
 * takes the windows object. read_settings and check_updater_settings parse as the updater;
 * updates_allowed parses as the start-up check and then refuses feeds that drop a safety rule.
 */
#include "ks/desktop/update/update_settings.hpp"
#include "json_text.hpp"

#include "ks/base/log.hpp"
#include "ks/base/url.hpp"
#include "ks/base/utf8.hpp"

#include <array>
#include <string>
#include <vector>

namespace ks::desktop::update {
namespace {

constexpr std::string_view target = "ks_desktop::update";

using Json = ks::json::OrderedJson;

using Feed = Settings;

// Who reads the settings. The start-up check reads the six fields of the feed record and
// ignores every other key (the installer settings among them: the updater's own reading refuses
// bad ones when the shell is built). The updater also reads the installer settings and accepts
// the kebab-case spelling of the four flags.
enum class Reader { StartCheck, Updater };

// The fields in declaration order (the order of the array form), with their kebab-case spelling.
struct FieldName {
    std::string_view name;
    std::string_view kebab; // empty when only the camel-case name counts
    // The start-up check reads the kebab spelling too: otherwise
    // "dangerous-accept-invalid-certs": true would pass the check and still take effect in the
    // updater. The signed-version rule needs no such guard: a kebab-only "true" leaves the
    // check's field false, which refuses updates.
    bool kebab_at_start;
};
// The index in this array is what read_field switches on: 0 endpoints, 1 pubkey, 2 to 5 the flags
// in this order. Reordering entries changes both the array form and which field a value lands in.
constexpr std::array<FieldName, 6> fields = {{
    {"endpoints", {}, false},
    {"pubkey", {}, false},
    {"requireSignedVersion", "require-signed-version", false},
    {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol", true},
    {"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs", true},
    {"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames", true},
}};

// The `windows` object: install mode and extra installer arguments, in either spelling.
Result<void> read_windows(Feed& feed, const Json& value) {
    if (!value.is_object())
        return Error("invalid type: " + describe(value) + ", expected struct WindowsConfig at `windows`");
    // The member under either spelling; none when neither is given.
    const auto pick = [&](std::string_view camel, std::string_view kebab) -> Result<const Json*> {
        const auto a = value.find(camel);
        const auto b = value.find(kebab);
        // Both spellings at once are an error rather than one winning, so neither spelling can
        // silently override the other.
        if (a != value.end() && b != value.end()) return Error("duplicate field `" + std::string(camel) + "`");
        if (a != value.end()) return &*a;
        if (b != value.end()) return &*b;
        // The cast gives the null the lambda's declared pointer type, so the Result holds "absent"
        // rather than an error.
        return static_cast<const Json*>(nullptr);
    };
    auto mode = pick("installMode", "install-mode");
    if (!mode) return mode.error();
    // An absent member leaves install_mode as Feed's construction set it.
    if (const Json* m = *mode) {
        if (!m->is_string()) return Error("invalid type: " + describe(*m) + ", expected a string at `installMode`");
        const auto& text = m->get_ref<const std::string&>();
        if (text == "basicUi")
            feed.install_mode = InstallMode::BasicUi;
        else if (text == "quiet")
            feed.install_mode = InstallMode::Quiet;
        else if (text == "passive")
            feed.install_mode = InstallMode::Passive;
        else
            return Error("unknown variant " + m->dump() + ", expected one of `basicUi`, `quiet`, `passive`");
    }
    auto args = pick("installerArgs", "installer-args");
    if (!args) return args.error();
    if (const Json* a = *args) {
        if (!a->is_array()) return Error("invalid type: " + describe(*a) + ", expected a sequence at `installerArgs`");
        for (const auto& element : *a) {
            if (!element.is_string())
                return Error("invalid type: " + describe(element) + ", expected a string at `installerArgs`");
            // Arguments are appended to installer_args. A later non-string element fails the whole
            // read, so the partly filled feed is discarded by read_feed's caller.
            feed.installer_args.push_back(element.get<std::string>());
        }
    }
    return {};
}

// Reads one present value into its field; the error otherwise.
Result<void> read_field(Feed& feed, std::size_t index, std::string_view name, const Json& value) {
    // Errors name the spelling the caller actually used, which read_feed passes in as `name`.
    auto wrong = [&](std::string_view expected) {
        return Error("invalid type: " + describe(value) + ", expected " + std::string(expected) + " at `" +
                     std::string(name) + "`");
    };
    // Each endpoint must be a string that Url::parse accepts. The error points at the element,
    // e.g. a bad second entry reports `endpoints`[1].
    if (index == 0) {
        if (!value.is_array()) return wrong("a sequence of URLs");
        for (std::size_t i = 0; i < value.size(); ++i) {
            const auto& element = value[i];
            if (!element.is_string()) return wrong("a sequence of URLs");
            auto url = ks::url::Url::parse(element.get_ref<const std::string&>());
            if (!url)
                return Error("invalid value: " + element.dump() + " is not an absolute URL at `" + std::string(name) +
                             "`[" + std::to_string(i) + "]");
            feed.endpoints.push_back(std::move(*url));
        }
        return {};
    }
    if (index == 1) {
        if (!value.is_string()) return wrong("a string");
        feed.pubkey = value.get<std::string>();
        return {};
    }
    // Indices 2 to 5 are all booleans. The default case is index 5, since read_feed only passes
    // indices below fields.size().
    if (!value.is_boolean()) return wrong("a boolean");
    const bool flag = value.get<bool>();
    switch (index) {
    case 2: feed.require_signed_version = flag; break;
    case 3: feed.dangerous_insecure_transport_protocol = flag; break;
    case 4: feed.dangerous_accept_invalid_certs = flag; break;
    default: feed.dangerous_accept_invalid_hostnames = flag; break;
    }
    return {};
}

Result<Feed> read_feed(const Json& value, Reader reader) {
    Feed feed;
    if (value.is_object()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // The kebab spelling never counts for endpoints or pubkey. For requireSignedVersion it
            // counts only for the updater. For the three dangerous flags it counts for both
            // readers. So the start-up check ignores {"require-signed-version": true} and keeps
            // that field false.
            const bool kebab_counts =
                !fields[i].kebab.empty() && (reader == Reader::Updater || fields[i].kebab_at_start);
            const auto camel = value.find(fields[i].name);
            const auto kebab = kebab_counts ? value.find(fields[i].kebab) : value.end();
            // Checked per field before reading it, so a duplicate is refused even when both values
            // agree.
            if (camel != value.end() && kebab != value.end())
                return Error("duplicate field `" + std::string(fields[i].name) + "` (also given as `" +
                             std::string(fields[i].kebab) + "`)");
            const auto found = camel != value.end() ? camel : kebab;
            if (found == value.end()) continue;
            const std::string_view name = camel != value.end() ? fields[i].name : fields[i].kebab;
            if (auto read = read_field(feed, i, name, *found); !read) return read.error();
        }
        // The start-up check never looks at `windows`, so bad installer settings only surface in
        // the updater's reading.
        if (const auto windows = value.find("windows"); reader == Reader::Updater && windows != value.end())
            if (auto read = read_windows(feed, *windows); !read) return read.error();
        return feed;
    }
    if (value.is_array()) {
        if (value.size() > fields.size())
            return Error("invalid length " + std::to_string(value.size()) +
                         ", expected struct Feed with at most 6 elements");
        for (std::size_t i = 0; i < value.size(); ++i)
            if (auto read = read_field(feed, i, fields[i].name, value[i]); !read) return read.error();
        return feed;
    }
    // Any JSON other than an object or array, null included, is refused.
    return Error("invalid type: " + describe(value) + ", expected struct Feed");
}

// True when the text is well-formed UTF-8 holding nothing but Unicode white space.
bool blank(std::string_view text) {
    // decode advances i past each code point. Bytes that do not decode make the text count as not
    // blank. Text with no characters at all counts as blank.
    for (std::size_t i = 0; i < text.size();) {
        const auto cp = ks::utf8::decode(text, i);
        if (!cp || !ks::utf8::white_space(*cp)) return false;
    }
    return true;
}

} // namespace

// Parses as the updater: kebab flags and the windows object are accepted.
Result<Settings> read_settings(const ks::json::OrderedJson& value) {
    return read_feed(value, Reader::Updater);
}

Result<void> check_updater_settings(const config::PluginSettings& plugins) {
    const auto entry = plugins.find("updater");
    if (entry == plugins.end()) return {};
    const auto read = read_feed(entry->second, Reader::Updater);
    if (!read) return Error("the settings of the plugin `updater` do not read: " + read.error().message());
    const Feed& feed = *read;
    if (!feed.dangerous_insecure_transport_protocol)
        for (const auto& endpoint : feed.endpoints)
            if (endpoint.scheme() != "https")
                return Error("the settings of the plugin `updater` do not read: The configured updater endpoint "
                             "must use a secure protocol like `https`.");
    return {};
}

// Any failure returns false after one error log naming the reason. The checks run in order: parse,
// key and endpoint present, signed version required, certificate checks kept, plain HTTP limited
// to this machine.
bool updates_allowed(const config::PluginSettings& plugins) {
    const auto entry = plugins.find("updater");
    if (entry == plugins.end()) return false;

    const auto read = read_feed(entry->second, Reader::StartCheck);
    if (!read) {
        KS_ERROR(target, "the update feed's configuration does not read: no updates", {"err", read.error().message()});
        return false;
    }
    const Feed& feed = *read;
    // A white-space-only or non-UTF-8-decodable pubkey fails blank's test the same way an empty
    // one does.
    if (blank(feed.pubkey) || feed.endpoints.empty()) {
        KS_ERROR(target, "the update feed has no public key or no address: no updates");
        return false;
    }
    if (!feed.require_signed_version) {
        KS_ERROR(target, "the update feed does not check the version signed: no updates");
        return false;
    }
    // Either certificate relaxation alone is enough to refuse.
    if (feed.dangerous_accept_invalid_certs || feed.dangerous_accept_invalid_hostnames) {
        KS_ERROR(target, "the update feed does not check its certificate: no updates");
        return false;
    }
    // Plain HTTP is tolerated only when every endpoint is a loopback host; one remote endpoint
    // refuses updates.
    if (feed.dangerous_insecure_transport_protocol) {
        for (const auto& endpoint : feed.endpoints) {
            if (!ks::url::is_loopback_host(endpoint)) {
                KS_ERROR(target, "the update feed allows plain HTTP beyond this machine: no updates");
                return false;
            }
        }
    }
    return true;
}

} // namespace ks::desktop::update
