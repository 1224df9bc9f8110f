#include "ks/desktop/update/update_settings.hpp"
#include "json_text.hpp"

#include "ks/base/log.hpp"
#include "ks/base/url.hpp"
#include "ks/base/utf8.hpp"

#include <array>
#include <optional>
#include <string>
#include <variant>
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
constexpr std::array<FieldName, 6> fields = {{
    {"endpoints", {}, false},
    {"pubkey", {}, false},
    {"requireSignedVersion", "require-signed-version", false},
    {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol", true},
    {"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs", true},
    {"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames", true},
}};

using ReadResult = std::variant<Feed, std::string>;

// The `windows` object: install mode and extra installer arguments, in either spelling.
[[nodiscard]] std::optional<std::string> read_windows(Feed& feed, const Json& value) {
    if (!value.is_object()) return "invalid type: " + describe(value) + ", expected struct WindowsConfig at `windows`";
    const auto pick = [&](std::string_view camel, std::string_view kebab) -> std::variant<const Json*, std::string> {
        const auto a = value.find(camel);
        const auto b = value.find(kebab);
        if (a != value.end() && b != value.end()) return "duplicate field `" + std::string(camel) + "`";
        if (a != value.end()) return &*a;
        if (b != value.end()) return &*b;
        return static_cast<const Json*>(nullptr);
    };
    auto mode = pick("installMode", "install-mode");
    if (auto* error = std::get_if<std::string>(&mode)) return *error;
    if (const Json* m = std::get<const Json*>(mode)) {
        if (!m->is_string()) return "invalid type: " + describe(*m) + ", expected a string at `installMode`";
        const auto& text = m->get_ref<const std::string&>();
        if (text == "basicUi")
            feed.install_mode = InstallMode::BasicUi;
        else if (text == "quiet")
            feed.install_mode = InstallMode::Quiet;
        else if (text == "passive")
            feed.install_mode = InstallMode::Passive;
        else
            return "unknown variant " + m->dump() + ", expected one of `basicUi`, `quiet`, `passive`";
    }
    auto args = pick("installerArgs", "installer-args");
    if (auto* error = std::get_if<std::string>(&args)) return *error;
    if (const Json* a = std::get<const Json*>(args)) {
        if (!a->is_array()) return "invalid type: " + describe(*a) + ", expected a sequence at `installerArgs`";
        for (const auto& element : *a) {
            if (!element.is_string())
                return "invalid type: " + describe(element) + ", expected a string at `installerArgs`";
            feed.installer_args.push_back(element.get<std::string>());
        }
    }
    return std::nullopt;
}

// Reads one present value into its field; an error text otherwise.
[[nodiscard]] std::optional<std::string> read_field(Feed& feed, std::size_t index, std::string_view name,
                                                    const Json& value) {
    auto wrong = [&](std::string_view expected) {
        return "invalid type: " + describe(value) + ", expected " + std::string(expected) + " at `" +
               std::string(name) + "`";
    };
    if (index == 0) {
        if (!value.is_array()) return wrong("a sequence of URLs");
        for (std::size_t i = 0; i < value.size(); ++i) {
            const auto& element = value[i];
            if (!element.is_string()) return wrong("a sequence of URLs");
            auto url = ks::url::Url::parse(element.get_ref<const std::string&>());
            if (!url)
                return "invalid value: " + element.dump() + " is not an absolute URL at `" + std::string(name) + "`[" +
                       std::to_string(i) + "]";
            feed.endpoints.push_back(std::move(*url));
        }
        return std::nullopt;
    }
    if (index == 1) {
        if (!value.is_string()) return wrong("a string");
        feed.pubkey = value.get<std::string>();
        return std::nullopt;
    }
    if (!value.is_boolean()) return wrong("a boolean");
    const bool flag = value.get<bool>();
    switch (index) {
    case 2: feed.require_signed_version = flag; break;
    case 3: feed.dangerous_insecure_transport_protocol = flag; break;
    case 4: feed.dangerous_accept_invalid_certs = flag; break;
    default: feed.dangerous_accept_invalid_hostnames = flag; break;
    }
    return std::nullopt;
}

ReadResult read_feed(const Json& value, Reader reader) {
    Feed feed;
    if (value.is_object()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const bool kebab_counts =
                !fields[i].kebab.empty() && (reader == Reader::Updater || fields[i].kebab_at_start);
            const auto camel = value.find(fields[i].name);
            const auto kebab = kebab_counts ? value.find(fields[i].kebab) : value.end();
            if (camel != value.end() && kebab != value.end())
                return "duplicate field `" + std::string(fields[i].name) + "` (also given as `" +
                       std::string(fields[i].kebab) + "`)";
            const auto found = camel != value.end() ? camel : kebab;
            if (found == value.end()) continue;
            const std::string_view name = camel != value.end() ? fields[i].name : fields[i].kebab;
            if (auto error = read_field(feed, i, name, *found)) return *error;
        }
        if (const auto windows = value.find("windows"); reader == Reader::Updater && windows != value.end())
            if (auto error = read_windows(feed, *windows)) return *error;
        return feed;
    }
    if (value.is_array()) {
        if (value.size() > fields.size())
            return "invalid length " + std::to_string(value.size()) + ", expected struct Feed with at most 6 elements";
        for (std::size_t i = 0; i < value.size(); ++i)
            if (auto error = read_field(feed, i, fields[i].name, value[i])) return *error;
        return feed;
    }
    return "invalid type: " + describe(value) + ", expected struct Feed";
}

// True when the text is well-formed UTF-8 holding nothing but Unicode white space.
bool blank(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto cp = ks::utf8::decode(text, i);
        if (!cp || !ks::utf8::white_space(*cp)) return false;
    }
    return true;
}

} // namespace

std::variant<Settings, std::string> read_settings(const ks::json::OrderedJson& value) {
    return read_feed(value, Reader::Updater);
}

std::optional<std::string> updater_settings_error(const config::PluginSettings& plugins) {
    const auto entry = plugins.find("updater");
    if (entry == plugins.end()) return std::nullopt;
    const ReadResult read = read_feed(entry->second, Reader::Updater);
    if (const auto* error = std::get_if<std::string>(&read))
        return "the settings of the plugin `updater` do not read: " + *error;
    const Feed& feed = std::get<Feed>(read);
    if (!feed.dangerous_insecure_transport_protocol)
        for (const auto& endpoint : feed.endpoints)
            if (endpoint.scheme() != "https")
                return "the settings of the plugin `updater` do not read: The configured updater endpoint must "
                       "use a secure protocol like `https`.";
    return std::nullopt;
}

bool updates_allowed(const config::PluginSettings& plugins) {
    const auto entry = plugins.find("updater");
    if (entry == plugins.end()) return false;

    const ReadResult read = read_feed(entry->second, Reader::StartCheck);
    if (const auto* error = std::get_if<std::string>(&read)) {
        KS_ERROR(target, "the update feed's configuration does not read: no updates", {"err", *error});
        return false;
    }
    const Feed& feed = std::get<Feed>(read);
    if (blank(feed.pubkey) || feed.endpoints.empty()) {
        KS_ERROR(target, "the update feed has no public key or no address: no updates");
        return false;
    }
    if (!feed.require_signed_version) {
        KS_ERROR(target, "the update feed does not check the version signed: no updates");
        return false;
    }
    if (feed.dangerous_accept_invalid_certs || feed.dangerous_accept_invalid_hostnames) {
        KS_ERROR(target, "the update feed does not check its certificate: no updates");
        return false;
    }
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
