// The start-up check of the update-feed settings: its result and the one ERROR line it writes.
#include "ks/base/log.hpp"
#include "ks/desktop/config/config.hpp"
#include "ks/desktop/update/update_settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ks::desktop::config::PluginSettings;
using ks::json::OrderedJson;

// Each case below picks one of these messages. The loop looks for it right after the level and
// target of the ERROR line. For every message except no_read, when the case names no err text, it
// also requires the line to end with the message.
constexpr const char* no_read = "the update feed's configuration does not read: no updates";
constexpr const char* no_key = "the update feed has no public key or no address: no updates";
constexpr const char* unsigned_version = "the update feed does not check the version signed: no updates";
constexpr const char* no_cert = "the update feed does not check its certificate: no updates";
constexpr const char* plain_http = "the update feed allows plain HTTP beyond this machine: no updates";

// The fixture installs logging once for the whole suite, so every case reads its lines from
// standard error in the same format.
class UpdateSettings : public ::testing::Test {
protected:
    // Both variables are set before ks::log::install, so they are in place when it runs. The
    // filter admits ks_desktop at info, which covers the ks_desktop::update target of the expected
    // lines. NO_COLOR keeps the plain substring searches free of colour codes.
    static void SetUpTestSuite() {
        setenv("KESTRUNE_LOG", "ks_desktop=info", 1);
        setenv("NO_COLOR", "1", 1);
        ks::log::install();
    }

    // Runs the check, returning its result and the lines it wrote to standard error.
    static std::pair<bool, std::vector<std::string>> check(const PluginSettings& plugins) {
        ::testing::internal::CaptureStderr();
        // The check runs between CaptureStderr and GetCapturedStderr, so the capture holds only
        // what updates_allowed wrote.
        const bool allowed = ks::desktop::update::updates_allowed(plugins);
        std::istringstream captured(::testing::internal::GetCapturedStderr());
        std::vector<std::string> lines;
        // std::getline drops each newline and yields no empty element after a final one, so one
        // logged line gives a vector of size 1.
        for (std::string line; std::getline(captured, line);) lines.push_back(line);
        return {allowed, lines};
    }
};

// The updater settings as the application ships them, with the given members set.
OrderedJson shipped_with(const char* patch) {
    // The result starts from the shipped updater object, and each top-level member of the patch
    // then overwrites or adds one key. Nested values are replaced whole, not merged. For example,
    // {"endpoints": []} swaps the shipped list for an empty one, while pubkey and the flags stay
    // as shipped.
    OrderedJson updater = ks::desktop::config::updater_settings();
    const OrderedJson changes = OrderedJson::parse(patch);
    for (const auto& [key, value] : changes.items()) updater[key] = value;
    return updater;
}

// The patch is applied first and the keys are erased afterwards, so a key that is both patched and
// listed ends up absent.
OrderedJson shipped_without(std::initializer_list<const char*> keys, const char* patch = "{}") {
    OrderedJson updater = shipped_with(patch);
    for (const char* key : keys) updater.erase(key);
    return updater;
}

// One row of the table holds three things: the updater entry to install, the result the check must
// return, and what its single ERROR line must contain.
struct Case {
    const char* name;
    std::optional<OrderedJson> updater; // none: no "updater" entry at all
    bool allowed;
    const char* message;       // the ERROR line's message; nullptr: no line
    const char* err = nullptr; // a text the err field must hold
};

// The updater's own reading when the shell is built: settings the start-up check lets through
// may still fail it, and then the app stops.
TEST(UpdaterSettings, TheUpdaterRefusesWhatTheStartCheckLetsThrough) {
    // The refusal's text; none when the updater takes the settings.
    const auto refusal = [](const PluginSettings& plugins) -> std::optional<std::string> {
        // The check's result is turned into an optional text so each row compares a single value.
        // It is empty when the updater takes the settings, and it holds the error's message
        // otherwise.
        const auto checked = ks::desktop::update::check_updater_settings(plugins);
        if (checked) return std::nullopt;
        return checked.error().message();
    };
    // Each call builds a fresh plugin map whose only entry is the shipped updater patched with the
    // given members.
    const auto with = [&](const char* patch) {
        PluginSettings plugins;
        plugins.emplace("updater", shipped_with(patch));
        return refusal(plugins);
    };
    // A map with no updater entry at all is not refused by the updater's own reading.
    EXPECT_EQ(refusal({}), std::nullopt);
    struct Refusal {
        const char* patch;
        const char* err; // none: the updater takes the settings
    };
    // The updater's reading accepts the kebab-case install-mode as well as the camel-case field.
    // It refuses an install mode it does not know, a non-text installer argument and a non-object
    // windows value. It also refuses two spellings of one field as a duplicate. This includes
    // require-signed-version beside the requireSignedVersion that the shipped settings already
    // hold.
    const std::vector<Refusal> cases = {
        {"{}", nullptr},
        {R"({"endpoints": ["http://updates.example/feed.json"]})",
         "The configured updater endpoint must use a secure protocol like `https`."},
        {R"({"dangerousInsecureTransportProtocol": true, "endpoints": ["http://127.0.0.1:9/f"]})", nullptr},
        {R"({"windows": {"install-mode": "basicUi", "installerArgs": ["a b"]}})", nullptr},
        {R"({"windows": {"installMode": "silent"}})", "silent"},
        {R"({"windows": {"installerArgs": [1]}})", "installerArgs"},
        {R"({"windows": 5})", "windows"},
        {R"({"windows": {"installMode": "quiet", "install-mode": "quiet"}})", "duplicate field `installMode`"},
        {R"({"require-signed-version": false})", "duplicate field `requireSignedVersion`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        const auto refused = with(c.patch);
        // Rows the updater accepts stop here. Only the refused rows go on to the start-up check
        // below.
        if (c.err == nullptr) {
            EXPECT_EQ(refused, std::nullopt);
            continue;
        }
        ASSERT_TRUE(refused);
        // Every refusal opens with the common text naming the updater plugin. The specific reason
        // follows it.
        EXPECT_NE(refused->find("the settings of the plugin `updater` do not read: "), std::string::npos) << *refused;
        EXPECT_NE(refused->find(c.err), std::string::npos) << *refused;
        // The start-up check lets every one of them through: the installer settings and the
        // second spelling of the signed-version rule are not its business.
        PluginSettings plugins;
        plugins.emplace("updater", shipped_with(c.patch));
        EXPECT_TRUE(ks::desktop::update::updates_allowed(plugins));
    }
}

// The rules are tried in a fixed order, and only the first one that fails is logged. An empty
// pubkey with the signed-version key removed logs no_key, not unsigned_version. An unsigned
// version together with accepted bad certificates logs unsigned_version, not no_cert.
TEST_F(UpdateSettings, DecidesByTheFirstFailingRuleAndLogsOnce) {
    // A valid key, needed by the positional-array cases that must get past the key rule.
    const std::string pubkey(ks::desktop::config::update_pubkey);
    // A non-object updater fails to read, with an err field naming struct Feed. A whitespace-only
    // pubkey counts as missing, as does an empty endpoint list. An endpoint must be a string that
    // parses as a URL, and a null flag fails to read rather than counting as false. With the
    // insecure-transport flag set, every endpoint must be on this machine, even an https one,
    // while plain http without the flag passes here. The array form takes at most six values: one
    // value fails only the key rule, seven fail to read, and a null among them fails to read.
    const std::vector<Case> cases = {
        {"shipped settings", ks::desktop::config::updater_settings(), true, nullptr},
        {"no updater entry", std::nullopt, false, nullptr},
        {"updater null", OrderedJson(nullptr), false, no_read, "struct Feed"},
        {"updater a string", OrderedJson("https://updates.example/feed.json"), false, no_read, "struct Feed"},
        {"updater a number", OrderedJson(5), false, no_read, "struct Feed"},
        {"empty object", OrderedJson::object(), false, no_key},
        {"blank pubkey", shipped_with(R"({"pubkey": " \n\t\u3000\r\n"})"), false, no_key},
        {"no endpoints", shipped_with(R"({"endpoints": []})"), false, no_key},
        {"endpoint not a URL", shipped_with(R"({"endpoints": ["updates.kestrune.app/feed"]})"), false, no_read},
        {"endpoint not a string", shipped_with(R"({"endpoints": [42]})"), false, no_read},
        {"signed version absent", shipped_without({"requireSignedVersion"}), false, unsigned_version},
        {"signed version null", shipped_with(R"({"requireSignedVersion": null})"), false, no_read},
        {"signed version as a string", shipped_with(R"({"requireSignedVersion": "true"})"), false, no_read,
         "requireSignedVersion"},
        {"empty pubkey and signed version absent", shipped_without({"requireSignedVersion"}, R"({"pubkey": ""})"),
         false, no_key},
        {"unsigned version and bad certificates",
         shipped_with(R"({"requireSignedVersion": false, "dangerousAcceptInvalidCerts": true})"), false,
         unsigned_version},
        {"other host names accepted", shipped_with(R"({"dangerousAcceptInvalidHostnames": true})"), false, no_cert},
        {"flag given as null", shipped_with(R"({"dangerousAcceptInvalidCerts": null})"), false, no_read},
        {"unknown key ignored", shipped_with(R"({"x": null})"), true, nullptr},
        // Installer settings are the updater's business, whatever they hold.
        {"installer settings", shipped_with(R"({"windows": {"install-mode": "basicUi", "installerArgs": ["a b"]}})"),
         true, nullptr},
        {"unknown install mode", shipped_with(R"({"windows": {"installMode": "silent"}})"), true, nullptr},
        {"installer argument not a text", shipped_with(R"({"windows": {"installerArgs": [1]}})"), true, nullptr},
        {"installer settings not an object", shipped_with(R"({"windows": null})"), true, nullptr},
        // Only the camel-case spelling of the signed-version rule counts here.
        {"kebab signed version only", shipped_without({"requireSignedVersion"}, R"({"require-signed-version": true})"),
         false, unsigned_version},
        {"kebab signed version false beside the camel one", shipped_with(R"({"require-signed-version": false})"), true,
         nullptr},

        // The kebab-case spellings count exactly as the camel-case ones.
        {"kebab bad certificates", shipped_with(R"({"dangerous-accept-invalid-certs": true})"), false, no_cert},
        {"kebab other host names", shipped_with(R"({"dangerous-accept-invalid-hostnames": true})"), false, no_cert},
        {"kebab plain http beyond this machine", shipped_with(R"({"dangerous-insecure-transport-protocol": true})"),
         false, plain_http},
        {"kebab flags false", shipped_with(R"({"dangerous-accept-invalid-certs": false,
                                                "dangerous-insecure-transport-protocol": false})"),
         true, nullptr},
        {"kebab flag of the wrong type", shipped_with(R"({"dangerous-accept-invalid-hostnames": "no"})"), false,
         no_read, "dangerous-accept-invalid-hostnames"},
        {"both spellings of one key",
         shipped_with(R"({"dangerousAcceptInvalidCerts": false, "dangerous-accept-invalid-certs": false})"), false,
         no_read, "dangerous-accept-invalid-certs"},

        // Plain HTTP: only feeds on this machine.
        {"local feeds over plain http", shipped_with(R"({"dangerousInsecureTransportProtocol": true, "endpoints":
             ["http://localhost:8080/feed.json", "http://127.3.4.5/feed.json", "http://[::1]:9/feed.json",
              "https://LOCALHOST/feed.json"]})"),
         true, nullptr},
        {"sub.localhost", shipped_with(R"({"dangerousInsecureTransportProtocol": true,
                                            "endpoints": ["http://sub.localhost/feed.json"]})"),
         false, plain_http},
        {"localhost with a final dot", shipped_with(R"({"dangerousInsecureTransportProtocol": true,
                                                         "endpoints": ["http://localhost./feed.json"]})"),
         false, plain_http},
        {"private network address", shipped_with(R"({"dangerousInsecureTransportProtocol": true,
                                                      "endpoints": ["http://10.0.0.1/feed.json"]})"),
         false, plain_http},
        {"IPv4 loopback mapped into IPv6", shipped_with(R"({"dangerousInsecureTransportProtocol": true,
                                                             "endpoints": ["http://[::ffff:127.0.0.1]/f"]})"),
         false, plain_http},
        {"feed without a host", shipped_with(R"({"dangerousInsecureTransportProtocol": true,
                                                  "endpoints": ["file:///srv/feed.json"]})"),
         false, plain_http},
        {"https beyond this machine", shipped_with(R"({"dangerousInsecureTransportProtocol": true})"), false,
         plain_http},
        {"local feed then a remote one", shipped_with(R"({"dangerousInsecureTransportProtocol": true,
                          "endpoints": ["http://127.0.0.1/f", "http://updates.example/f"]})"),
         false, plain_http},
        {"plain http elsewhere without the flag",
         shipped_with(R"({"endpoints": ["http://updates.example/feed.json"]})"), true, nullptr},

        // The positional form.
        {"array with one endpoint", OrderedJson::parse(R"([["https://updates.example/f"]])"), false, no_key},
        {"array of seven values",
         OrderedJson::array(
             {OrderedJson::array({"https://updates.example/f"}), pubkey, true, false, false, false, false}),
         false, no_read},
        {"array of all six fields",
         OrderedJson::array({OrderedJson::array({"https://updates.example/f"}), pubkey, true, false, false, false}),
         true, nullptr},
        {"array with bad certificates",
         OrderedJson::array({OrderedJson::array({"https://updates.example/f"}), pubkey, true, false, true}), false,
         no_cert},
        {"array with a null", OrderedJson::array({OrderedJson::array({"https://updates.example/f"}), pubkey, nullptr}),
         false, no_read},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PluginSettings plugins;
        // A case without an updater still installs an unrelated dialog entry. This keeps the map
        // non-empty, unlike the empty-map test at the end, and the result is still false with no
        // line.
        if (c.updater)
            plugins.emplace("updater", *c.updater);
        else
            plugins.emplace("dialog", OrderedJson::object());
        const auto [allowed, lines] = check(plugins);
        EXPECT_EQ(allowed, c.allowed);
        if (c.message == nullptr) {
            // The streamed front() is evaluated only when the expectation fails, that is, only
            // when lines holds an element.
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        // Exactly one line is allowed, however many rules the settings break.
        ASSERT_EQ(lines.size(), 1u);
        // The expected text starts with the space before ERROR, so whatever the logger writes
        // before the level stays outside the match.
        const std::string expected = std::string(" ERROR ks_desktop::update: ") + c.message;
        EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
        // A row with an err text also requires an err= field holding it. Examples are struct Feed
        // for a non-object updater, or the name of the offending key.
        if (c.err != nullptr) {
            EXPECT_NE(lines[0].find(" err="), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find(c.err), std::string::npos) << lines[0];
        } else if (std::string_view(c.message) != no_read) {
            EXPECT_TRUE(lines[0].ends_with(c.message)) << "no field expected: " << lines[0];
        }
    }
}

// An empty plugin map also gives false and writes nothing, just as the case with only an unrelated
// entry does.
TEST_F(UpdateSettings, NoPluginSettingsAtAllIsSilent) {
    const auto [allowed, lines] = check({});
    EXPECT_FALSE(allowed);
    EXPECT_TRUE(lines.empty());
}

} // namespace
