/*
 * Checks a release feed for a newer version and downloads it. Updater::build refuses an empty
 * endpoint list or a running version that is not semantic, which check relies on. check fills each
 * endpoint's placeholders, fetches it through fetch and parses the first usable answer with
 * read_document. fetch follows redirects and rechecks the transport rule at every hop. A newer
 * version yields a Release whose address and signature come from the most specific matching
 * platform key, or else from the top-level fields. download fetches that address under the larger
 * download body bound.
 */
#include "ks/desktop/update/feed.hpp"
#include "json_text.hpp"

#include "ks/base/http_status.hpp"
#include "ks/base/json.hpp"

#include <sys/utsname.h>

#include <array>
#include <cstdio>

namespace ks::desktop::update {
namespace {

using Json = ks::json::Json;

// The packaging step overwrites the last three letters of this text in the packaged copy of the
// executable (scripts/package); volatile keeps the compiler from folding the build's value in.
volatile const char bundle_mark[28] = "KESTRUNE_BUNDLE_TYPE_MARK_X";

// Builds the shared type-error text: what was found as describe renders it, what was expected, and
// the dotted path such as platforms.<key>.url in backticks.
Error wrong_type(const Json& value, std::string_view expected, std::string_view at) {
    return Error("invalid type: " + describe(value) + ", expected " + std::string(expected) + " at `" +
                 std::string(at) + "`");
}

Result<ks::url::Url> read_url(const Json& value, std::string_view at) {
    if (!value.is_string()) return wrong_type(value, "a URL string", at);
    auto url = ks::url::Url::parse(value.get_ref<const std::string&>());
    if (!url) return Error("invalid value: " + value.dump() + " is not an absolute URL at `" + std::string(at) + "`");
    return std::move(*url);
}

// Reads one platforms entry in either of two forms: an object with url and signature members,
// where other members are ignored, or an array holding url then signature. Presence of both is
// checked before any type, so an entry lacking both reports the missing url first.
Result<std::pair<ks::url::Url, std::string>> read_platform(const Json& value, std::string_view key) {
    const Json* url = nullptr;
    const Json* signature = nullptr;
    const std::string at = "platforms." + std::string(key);
    if (value.is_object()) {
        if (auto it = value.find("url"); it != value.end()) url = &*it;
        if (auto it = value.find("signature"); it != value.end()) signature = &*it;
    } else if (value.is_array()) {
        // Longer arrays are refused outright. A shorter one leaves the absent slots unset and
        // falls to the missing-field errors below, so ["u"] reports a missing signature.
        if (value.size() > 2)
            return Error("invalid length " + std::to_string(value.size()) +
                         ", expected struct ReleaseManifestPlatform with 2 elements at `" + at + "`");
        if (value.size() > 0) url = &value[0];
        if (value.size() > 1) signature = &value[1];
    } else {
        return wrong_type(value, "struct ReleaseManifestPlatform", at);
    }
    if (!url) return Error("missing field `url` at `" + at + "`");
    if (!signature) return Error("missing field `signature` at `" + at + "`");
    auto u = read_url(*url, at + ".url");
    if (!u) return u.error();
    if (!signature->is_string()) return wrong_type(*signature, "a string", at + ".signature");
    return std::pair{std::move(*u), signature->get<std::string>()};
}

// The range is checked against the size first, so callers may index it afterwards; digits(s, 18,
// 2) on a 19-character string is false.
bool digits(std::string_view s, std::size_t from, std::size_t count) {
    if (from + count > s.size()) return false;
    for (std::size_t i = from; i < from + count; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Does no checking of its own and is called only on ranges digits has accepted: "07" gives 0*10+0,
// then 0*10+7 = 7.
int number(std::string_view s, std::size_t from, std::size_t count) {
    int v = 0;
    for (std::size_t i = from; i < from + count; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

// Searching again from just past the inserted text keeps a replacement that contains the pattern
// from matching again: replacing "a" with "aa" in "a" gives "aa" and stops.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Escapes control bytes, the plus sign and every byte from 0x7F up as %XX in upper-case hex, so
// 1.0.0+b becomes 1.0.0%2Bb; other characters, space and slash included, pass through. The
// four-byte buffer holds three characters and the terminator.
std::string percent_encode_version(std::string_view version) {
    std::string out;
    for (unsigned char c : version) {
        if (c <= 0x1F || c == '+' || c >= 0x7F) {
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%%%02X", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Renders the keys for the no-match error: a and b give ["a", "b"], and no keys give [].
std::string list_notation(const std::vector<std::string>& keys) {
    std::string out = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", \"" : "\"") + keys[i] + "\"";
    return out + "]";
}

// The updater's client: no overall time-out, since a large download on a slow link is still
// progress; a stalled one is cut by the low-speed rule instead.
ks::Result<std::shared_ptr<ks::http::Client>, ks::http::Error> make_client(const Limits& limits,
                                                                           std::uint64_t max_body) {
    ks::http::ClientOptions options;
    options.user_agent = std::string(Updater::user_agent);
    options.connect_timeout = limits.connect_timeout;
    options.timeout = std::chrono::milliseconds(0);
    options.max_body = max_body;
    options.low_speed_limit = limits.low_speed_limit;
    options.low_speed_time = limits.low_speed_time;
    options.ca_file = limits.ca_file;
    return ks::http::Client::create(std::move(options));
}

} // namespace

// Takes the bundle kind from the last three of exactly 27 characters. A tail of DEB gives deb and
// RUN gives run; any other tail or length gives unknown.
std::string bundle_type_of_mark(std::string_view mark) {
    if (mark.size() != 27) return "unknown";
    const auto kind = mark.substr(24);
    if (kind == "DEB") return "deb";
    if (kind == "RUN") return "run";
    return "unknown";
}

// The architecture is fixed at compile time for the two named processors. Elsewhere it comes from
// uname, or is unknown if uname fails.
Platform Platform::current() {
    Platform p;
#if defined(__x86_64__)
    p.arch = "x86_64";
#elif defined(__aarch64__)
    p.arch = "aarch64";
#else
    struct utsname name {};
    p.arch = uname(&name) == 0 ? name.machine : "unknown";
#endif
    std::string mark;
    // Reading the volatile array one character at a time takes the bytes as they lie in the
    // executable, so a packaged copy's rewritten tail is what bundle_type_of_mark sees. The 27
    // characters stop short of the terminator.
    for (std::size_t i = 0; i < 27; ++i) mark += bundle_mark[i];
    p.bundle_type = bundle_type_of_mark(mark);
    return p;
}

// Lists feed keys from most to least specific, the order check searches them in. With arch x86_64
// and bundle deb, <target>-x86_64-deb comes before <target>-x86_64; an unknown bundle leaves only
// the second.
std::vector<std::string> Platform::keys() const {
    std::vector<std::string> out;
    if (bundle_type != "unknown") out.push_back(target + "-" + arch + "-" + bundle_type);
    out.push_back(target + "-" + arch);
    return out;
}

// Checks the shape by fixed offsets: year at 0, month at 5, day at 8, hour at 11, minute at 14,
// second at 17, then an optional fraction and a zone. Twenty characters is the shortest form:
// nineteen of date and time plus Z.
bool rfc3339(std::string_view s) {
    // date "T" time, fractional seconds optional, then "Z" or an offset.
    if (s.size() < 20 || !digits(s, 0, 4) || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2) ||
        (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) ||
        s[16] != ':' || !digits(s, 17, 2))
        return false;
    const int year = number(s, 0, 4), month = number(s, 5, 2), day = number(s, 8, 2);
    const int hour = number(s, 11, 2), minute = number(s, 14, 2), second = number(s, 17, 2);
    // February is given 29 days so day 29 passes the table. The leap rule below then refuses it in
    // years such as 2100, which is divisible by 100 but not by 400.
    static constexpr std::array<int, 12> days = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > days[month - 1] || hour > 23 || minute > 59 || second > 60)
        return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap) return false;
    std::size_t i = 19;
    // A dot needs at least one digit after it; any number of digits is accepted.
    if (s[i] == '.') {
        ++i;
        const std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start) return false;
    }
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
    // An offset must be exactly sign, two digits, colon, two digits, ending the string, with hours
    // up to 23 and minutes up to 59: +05:30 passes, +0530 fails on length.
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        return i + 6 == s.size() && digits(s, i + 1, 2) && s[i + 3] == ':' && digits(s, i + 4, 2) &&
               number(s, i + 1, 2) <= 23 && number(s, i + 4, 2) <= 59;
    return false;
}

// Reads the release from an object or from a positional array of up to six members in the order of
// names. A pointer to each member found is kept before any of them is checked.
Result<Document> read_document(const Json& value) {
    // Members in the order of the array form.
    static constexpr std::array<std::string_view, 6> names = {"version",   "notes", "pub_date",
                                                              "platforms", "url",   "signature"};
    std::array<const Json*, 6> member{};
    if (value.is_object()) {
        const auto version = value.find("version");
        const auto name = value.find("name");
        // name is accepted in place of version. Having both is refused, so at most one of the two
        // assignments below fires.
        if (version != value.end() && name != value.end()) return Error("duplicate field `version`");
        if (version != value.end()) member[0] = &*version;
        if (name != value.end()) member[0] = &*name;
        for (std::size_t i = 1; i < names.size(); ++i)
            if (auto it = value.find(names[i]); it != value.end()) member[i] = &*it;
    } else if (value.is_array()) {
        if (value.size() > names.size())
            return Error("invalid length " + std::to_string(value.size()) +
                         ", expected struct RemoteRelease with at most 6 elements");
        for (std::size_t i = 0; i < value.size(); ++i) member[i] = &value[i];
    } else {
        return Error("invalid type: " + describe(value) + ", expected struct RemoteRelease");
    }
    // A null counts as absent for the optional members. version is tested by pointer alone, so a
    // null version gets the type error.
    const auto present = [&](std::size_t i) { return member[i] && !member[i]->is_null(); };

    Document doc;
    if (!member[0]) return Error("missing field `version`");
    if (!member[0]->is_string()) return wrong_type(*member[0], "a version string", "version");
    std::string_view text = member[0]->get_ref<const std::string&>();
    while (text.starts_with('v')) text.remove_prefix(1);
    auto version = semver::parse(text);
    if (!version) return Error("invalid value: " + member[0]->dump() + " is not a semantic version at `version`");
    doc.version = std::move(*version);

    if (present(1)) {
        if (!member[1]->is_string()) return wrong_type(*member[1], "a string", "notes");
        doc.notes = member[1]->get<std::string>();
    }
    if (present(2)) {
        if (!member[2]->is_string()) return wrong_type(*member[2], "a date string", "pub_date");
        if (!rfc3339(member[2]->get_ref<const std::string&>()))
            return Error("invalid value: " + member[2]->dump() + " is not an RFC 3339 date and time at `pub_date`");
        doc.pub_date = member[2]->get<std::string>();
    }
    if (present(3)) {
        if (!member[3]->is_object()) return wrong_type(*member[3], "a map", "platforms");
        // platforms is set as soon as the member is a map, even an empty one. That lifts the url
        // and signature requirement below and can leave check with no key to match.
        doc.platforms.emplace();
        for (const auto& [key, entry] : member[3]->items()) {
            auto platform = read_platform(entry, key);
            if (!platform) return platform.error();
            doc.platforms->emplace_back(key, std::move(*platform));
        }
    }
    if (present(4)) {
        auto url = read_url(*member[4], "url");
        if (!url) return url.error();
        doc.url = std::move(*url);
    }
    if (present(5)) {
        if (!member[5]->is_string()) return wrong_type(*member[5], "a string", "signature");
        doc.signature = member[5]->get<std::string>();
    }
    // Without a platforms map, the top-level url and signature are both required; check
    // dereferences them on that basis.
    if (!doc.platforms) {
        if (!doc.url) return Error("the `url` field was not set on the updater response");
        if (!doc.signature) return Error("the `signature` field was not set on the updater response");
    }
    return doc;
}

// Fills the four placeholders in both percent-encoded and literal form, whichever the endpoint
// text holds. Only the version is escaped; target, arch and bundle_type go in as they are.
std::string endpoint_address(std::string_view endpoint, std::string_view current_version, const Platform& platform) {
    const std::string version = percent_encode_version(current_version);
    std::string text(endpoint);
    replace_all(text, "%7B%7Bcurrent_version%7D%7D", version);
    replace_all(text, "%7B%7Btarget%7D%7D", platform.target);
    replace_all(text, "%7B%7Barch%7D%7D", platform.arch);
    replace_all(text, "%7B%7Bbundle_type%7D%7D", platform.bundle_type);
    replace_all(text, "{{current_version}}", version);
    replace_all(text, "{{target}}", platform.target);
    replace_all(text, "{{arch}}", platform.arch);
    replace_all(text, "{{bundle_type}}", platform.bundle_type);
    return text;
}

std::string status_text(unsigned status) {
    return ks::http::status_text(status);
}

Updater::Updater(Settings settings, std::string current_version, Platform platform, Limits limits)
    : settings_(std::move(settings)), current_version_(std::move(current_version)), platform_(std::move(platform)),
      limits_(std::move(limits)) {}

Result<std::unique_ptr<Updater>> Updater::build(Settings settings, std::string current_version, Platform platform,
                                                Limits limits) {
    if (settings.endpoints.empty()) return Error("the updater has no feed address");
    if (!semver::parse(current_version)) return Error("the running version is not a semantic version");
    return std::unique_ptr<Updater>(
        new Updater(std::move(settings), std::move(current_version), std::move(platform), std::move(limits)));
}

// https passes, and any scheme other than http is refused. http passes only to a loopback host or
// when the insecure setting is on.
Result<void> Updater::check_transport(const ks::url::Url& url) const {
    if (url.scheme() == "https") return {};
    if (url.scheme() != "http")
        return Error("the address " + url.href() + " uses the scheme " + std::string(url.scheme()) +
                     ", which the updater does not fetch (only https and http)");
    // Plain HTTP only to this machine, or when the settings allow it (which the start-up check
    // permits only for feeds on this machine).
    if (ks::url::is_loopback_host(url) || settings_.dangerous_insecure_transport_protocol) return {};
    return Error("the address " + url.href() + " uses plain HTTP beyond this machine, which the settings do not allow");
}

boost::asio::awaitable<Result<ks::http::ClientResponse>> Updater::fetch(ks::http::Client& client, ks::url::Url url,
                                                                        std::string_view accept) {
    // Every hop rechecks the transport rule, so a redirect from https to plain HTTP off this
    // machine is refused just as a first address would be.
    for (unsigned hops = 0;; ++hops) {
        if (auto allowed = check_transport(url); !allowed) co_return allowed.error();
        ks::http::ClientRequest request;
        request.url = url.href();
        request.headers = {{"Accept", std::string(accept)}};
        // Only a 2xx answer's body is ever used: any other answer is judged by its head alone,
        // however large or slow its body, and the feed's or download's bound never meets it.
        request.body_on_success_only = true;
        auto response = co_await client.send(std::move(request));
        if (!response) co_return Error(response.error().message(), response.error().status);
        const unsigned status = response->status;
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        const auto location = response->header("Location");
        // A redirect status without Location is returned as an ordinary answer.
        if (!redirect || !location) co_return std::move(*response);
        // hops counts redirects already followed. With max_redirects 2, two are followed and a
        // third redirect answer is an error.
        if (hops >= limits_.max_redirects) co_return Error("too many redirects");
        // Location is resolved against the current address, so a relative one such as /x keeps the
        // scheme and host.
        auto next = url.join(*location);
        if (!next) co_return Error("a redirect names an address that does not parse");
        url = std::move(*next);
    }
}

boost::asio::awaitable<CheckResult> Updater::check() {
    auto client = make_client(limits_, limits_.feed_max_body);
    if (!client) co_return Error(client.error().message());

    std::optional<std::string> remembered;
    std::optional<Document> document;
    // Endpoints are asked in order until one gives a valid document. A failed request or an
    // unreadable document moves on, keeping its message so that the final error names the last
    // one.
    for (const auto& endpoint : settings_.endpoints) {
        const auto address = ks::url::Url::parse(endpoint_address(endpoint.href(), current_version_, platform_));
        if (!address) co_return Error("the feed address does not parse as a URL");
        auto answer = co_await fetch(**client, *address, "application/json");
        if (!answer) {
            // A body that fails after a successful answer ends the check, as a body that is not
            // JSON does; a failure before any answer leaves the next endpoint to be asked.
            const auto status = answer.error().status();
            if (status && *status >= 200 && *status <= 299) co_return Error(answer.error().message());
            remembered = answer.error().message();
            continue;
        }
        const auto& response = *answer;
        // 204 means no update, answered at once without asking further endpoints.
        if (response.status == 204) co_return std::optional<Release>();
        // Other non-2xx answers move on without recording a message, so if every endpoint answers
        // this way the default text becomes the error.
        if (response.status < 200 || response.status > 299) continue;
        auto json = ks::json::parse(response.body);
        if (!json) co_return Error("the feed's answer is not JSON: " + json.error().message());
        auto read = read_document(*json);
        if (!read) {
            remembered = read.error().message();
            continue;
        }
        document = std::move(*read);
        break;
    }
    if (!document) co_return Error(remembered.value_or("Could not fetch a valid release JSON from the remote"));

    const auto running = semver::parse(current_version_);
    // A feed version equal to or older than the running one is reported as no update, just as 204
    // is.
    if (semver::compare(document->version, *running) <= 0) co_return std::optional<Release>();

    Release release;
    release.version = document->version.to_string();
    release.parsed = document->version;
    release.notes = document->notes;
    release.pub_date = document->pub_date;
    release.current_version = current_version_;
    if (document->platforms) {
        const auto keys = platform_.keys();
        const std::pair<ks::url::Url, std::string>* chosen = nullptr;
        // Keys are tried in the order keys gives, so a bundle-specific entry wins over the plain
        // one when both exist; names must match exactly.
        for (const auto& key : keys) {
            for (const auto& [name, entry] : *document->platforms)
                if (name == key) {
                    chosen = &entry;
                    break;
                }
            if (chosen) break;
        }
        if (!chosen)
            co_return Error("None of the fallback platforms `" + list_notation(keys) +
                            "` were found in the response `platforms` object");
        release.download_url = chosen->first.href();
        release.signature = chosen->second;
    } else {
        release.download_url = document->url->href();
        release.signature = *document->signature;
    }
    co_return std::optional<Release>(std::move(release));
}

// Downloads the chosen address with its own client, following redirects through fetch. A non-2xx
// answer becomes an error naming the status text; otherwise the whole body is returned.
boost::asio::awaitable<DownloadResult> Updater::download(const Release& release) {
    auto client = make_client(limits_, limits_.download_max_body);
    if (!client) co_return Error(client.error().message());
    auto url = ks::url::Url::parse(release.download_url);
    if (!url) co_return Error("the download address does not parse as a URL");
    auto answer = co_await fetch(**client, std::move(*url), "application/octet-stream");
    if (!answer) co_return Error(answer.error().message());
    auto& response = *answer;
    if (response.status < 200 || response.status > 299)
        co_return Error("`Download request failed with status: " + status_text(response.status) + "`");
    co_return DownloadResult(boost::system::in_place_value, std::move(response.body));
}

} // namespace ks::desktop::update
