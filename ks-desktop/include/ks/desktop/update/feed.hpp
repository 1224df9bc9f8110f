#pragma once
// The update feed: which address is asked, the release document it answers with, the choice of
// this computer's download, and the download itself.
#include "ks/base/http_client.hpp"
#include "ks/base/url.hpp"
#include "ks/desktop/update/error.hpp"
#include "ks/desktop/update/semver.hpp"
#include "ks/desktop/update/update_settings.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks::desktop::update {

// What the running program is, in the feed's terms.
struct Platform {
    std::string target = "linux";
    std::string arch;        // of this build, e.g. "x86_64"
    std::string bundle_type; // "deb", "run" or "unknown"

    // This executable: its architecture and the bundle mark the packaging step wrote into it.
    static Platform current();
    // target-arch-bundle (left out when the bundle is unknown), then target-arch.
    std::vector<std::string> keys() const;
};

// The bundle type named by a packaging mark: a 27-character text whose last three letters name
// it (DEB, RUN); "unknown" for anything else.
std::string bundle_type_of_mark(std::string_view mark);

// One release as the feed announced it, with this computer's download chosen.
struct Release {
    std::string version; // the announced version (leading "v" dropped)
    semver::Version parsed;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string download_url; // an absolute URL
    std::string signature;
    std::string current_version;
};

// A release document read, before the platform is chosen.
struct Document {
    semver::Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // The platforms form (key to url and signature) when "platforms" is given and not null.
    std::optional<std::vector<std::pair<std::string, std::pair<ks::url::Url, std::string>>>> platforms;
    std::optional<ks::url::Url> url;
    std::optional<std::string> signature;
};

// Reads a release document (object or array form); the reading error otherwise.
Result<Document> read_document(const ks::json::Json& value);

// True for an RFC 3339 date and time, e.g. 2025-01-31T12:00:00Z.
bool rfc3339(std::string_view text);

// The endpoint text with the template variables replaced (their percent-encoded forms first).
std::string endpoint_address(std::string_view endpoint, std::string_view current_version, const Platform& platform);

// Bounds of the updater's requests. The feed is small; the download is an installer package.
struct Limits {
    std::chrono::milliseconds connect_timeout{10'000};
    std::uint64_t feed_max_body = 1 << 20;
    std::uint64_t download_max_body = 200ull << 20;
    // A transfer below low_speed_limit bytes per second for low_speed_time fails.
    std::uint64_t low_speed_limit = 1024;
    std::chrono::seconds low_speed_time{60};
    unsigned max_redirects = 10;
    std::optional<std::filesystem::path> ca_file; // tests only
};

// What a feed check answers: a newer release, none when the app is up to date, or the failure.
using CheckResult = Result<std::optional<Release>>;
// The download's bytes, or the failure.
using DownloadResult = Result<std::string>;

// The updater of one cycle: the settings, the running version and this computer's platform.
class Updater {
public:
    static Result<std::unique_ptr<Updater>> build(Settings settings, std::string current_version, Platform platform,
                                                  Limits limits = {});

    // Asks the endpoints in order (see the feed's rules) for a release newer than this one.
    boost::asio::awaitable<CheckResult> check();
    // GET of the release's download; the whole body, bounded by the limits.
    boost::asio::awaitable<DownloadResult> download(const Release& release);

    const Settings& settings() const noexcept { return settings_; }

    // The updater's User-Agent: its own name and version.
    static constexpr std::string_view user_agent = "kestrune-updater/0.1.0";

private:
    Updater(Settings settings, std::string current_version, Platform platform, Limits limits);
    // One GET that follows redirects itself, each hop held to the transport rule. A failed
    // request's error carries the answer's status when its head had arrived.
    boost::asio::awaitable<Result<ks::http::ClientResponse>> fetch(ks::http::Client& client, ks::url::Url url,
                                                                   std::string_view accept);
    // Nothing when the address may be fetched; else why not (a scheme other than http and
    // https, or plain HTTP beyond this machine without the settings' leave).
    Result<void> check_transport(const ks::url::Url& url) const;

    Settings settings_;
    std::string current_version_;
    Platform platform_;
    Limits limits_;
};

// "404 Not Found"; "<unknown status code>" in place of a phrase for a code without one.
std::string status_text(unsigned status);

} // namespace ks::desktop::update
