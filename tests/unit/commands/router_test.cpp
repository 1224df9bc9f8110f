// The command router through the bridge: exact names, argument errors without a reason, the
// two refusal shapes and the inline commands.
#include "commands_fixture.hpp"

#include <ks/base/files.hpp>
#include <ks/desktop/refused.hpp>

#include <algorithm>

namespace {

using namespace commands_test;
using ks::desktop::Reason;
using ks::desktop::Refused;

// Router adds nothing to the Commands fixture; it only groups these tests under one name.
class Router : public Commands {};

// A failure of the bridge itself: a plain text, never an object with a reason.
void expect_bridge_error(const Json& reply, const std::string& what) {
    // value defaults to true, so a reply that lacks ok also fails the check.
    EXPECT_EQ(reply.value("ok", true), false) << what;
    // A string error marks a failure of the bridge, while a refusal carries an object with reason
    // and detail or origin.
    EXPECT_TRUE(reply.contains("error") && reply["error"].is_string()) << what << ": " << reply;
}

TEST_F(Router, OnlyTheExactNamesAreCommands) {
    start(url("https://cell.example/"));
    // Each name misses a real one by case, spacing, separator, a plural, a trailing newline or
    // emptiness; the arguments hold every field, so a failure can only come from the name.
    for (const char* name : {"Connect", "connect ", " connect", "CURRENT_ADDRESS", "current-address", "",
                             "currentaddress", "open_agents", "unbind_folder\n"})
        expect_bridge_error(call(name, Json{{"address", "x"}, {"project", "p"}, {"attempt", 1}}), name);
    // No navigation shows that none of the near-miss names, including the connect variants,
    // reached a body.
    EXPECT_TRUE(main->navigations().empty());

    // The nine names all reach a body.
    EXPECT_EQ(call("current_address"), ok("https://cell.example"));
    EXPECT_EQ(call("open_organization"), ok());
    EXPECT_EQ(call("cancel_sign_in", {{"attempt", 0}}), ok());
    EXPECT_EQ(call("retry_sign_in", {{"attempt", 5}}), ok());
    EXPECT_EQ(call("unbind_folder", {{"project", "p1"}}), ok());
    // Refused with agent-off because no window labelled agent exists yet;
    // OpenAgentShowsAnAgentWindowThatExists builds one and gets ok.
    EXPECT_EQ(call("open_agent"), refused("agent-off", "detail", nullptr));
    // No session cookie in the main window: signed out. The folder picker is closed unchosen.
    EXPECT_EQ(call("folders"), refused("signed-out", "detail", nullptr));
    EXPECT_EQ(call("bind_folder", {{"project", "p"}, {"name", "n"}}), ok());
    // The single recorded picker proves bind_folder reached its body, even though its reply
    // carries nothing.
    EXPECT_EQ(app->folder_pickers().size(), 1u);
    // An empty address is refused in the connect shape, with origin in place of detail.
    EXPECT_EQ(call("connect", {{"address", ""}}), refused("empty", "origin", nullptr));
}

TEST_F(Router, ArgumentsOfTheWrongKindFailWithoutAReason) {
    start(url("https://cell.example/"));
    // An attempt numbered 3 is placed first, so the later check can show that no cancel_sign_in
    // body cleared it.
    desktop->sign_in.set({ks::desktop::Beginning{url("https://cell.example/auth/login"), 3}, 3});
    struct Case {
        std::string command;
        Json args;
    };
    // The cases are a missing member, a value of the wrong JSON type, a negative or fractional
    // number, or null; none of them may be coerced into a valid argument.
    const std::vector<Case> cases = {
        {"cancel_sign_in", Json::object()},
        {"cancel_sign_in", {{"attempt", -1}}},
        {"cancel_sign_in", {{"attempt", "3"}}},
        {"cancel_sign_in", {{"attempt", 3.5}}},
        {"cancel_sign_in", {{"attempt", nullptr}}},
        {"retry_sign_in", {{"attempt", true}}},
        {"unbind_folder", {{"project", 1}}},
        {"unbind_folder", Json::object()},
        {"bind_folder", {{"project", "p"}}},
        {"bind_folder", {{"project", "p"}, {"name", 2}}},
        {"connect", {{"address", Json::array()}}},
    };
    for (const auto& c : cases) expect_bridge_error(call(c.command, c.args), c.command + " " + c.args.dump());
    // No body ran: the attempt is still there and nothing was navigated or saved.
    EXPECT_TRUE(desktop->sign_in.get().attempt.has_value());
    EXPECT_TRUE(main->navigations().empty());
    EXPECT_FALSE(fs::exists(dir / "data" / "folders.json"));
}

TEST(RefusedShapes, ConnectAndCommand) {
    // Connect refusals carry origin and command refusals carry detail; an omitted second argument
    // becomes null rather than a missing member.
    EXPECT_EQ(Refused::connect(Reason::Unreachable, "https://cell.example/").to_json(),
              (nlohmann::ordered_json{{"reason", "unreachable"}, {"origin", "https://cell.example/"}}));
    EXPECT_EQ(Refused::connect(Reason::Insecure).to_json(), (nlohmann::ordered_json{{"reason", "insecure"}, {"origin", nullptr}}));
    EXPECT_EQ(Refused::command(Reason::Taken, "Website").to_json(), (nlohmann::ordered_json{{"reason", "taken"}, {"detail", "Website"}}));
    EXPECT_EQ(Refused::command(Reason::SignedOut).to_json(), (nlohmann::ordered_json{{"reason", "signed-out"}, {"detail", nullptr}}));
    // The page receives the members in this order.
    EXPECT_EQ(Refused::connect(Reason::Insecure).to_json().dump(), R"({"reason":"insecure","origin":null})");
    // reply_error puts the refusal object under error next to ok set to false, with ok first.
    EXPECT_EQ(ks::shell::reply_error(Refused::command(Reason::Taken, "Website").to_json()),
              R"({"ok":false,"error":{"reason":"taken","detail":"Website"}})");
    // Each code is the reason in lower case, with hyphens between words.
    const std::vector<std::pair<Reason, const char*>> codes = {
        {Reason::Empty, "empty"},
        {Reason::Invalid, "invalid"},
        {Reason::Insecure, "insecure"},
        {Reason::Unreachable, "unreachable"},
        {Reason::NotAnOrganization, "not-an-organization"},
        {Reason::SignedOut, "signed-out"},
        {Reason::NotAFolder, "not-a-folder"},
        {Reason::Taken, "taken"},
        {Reason::AgentOff, "agent-off"},
    };
    for (const auto& [reason, code] : codes) EXPECT_EQ(ks::desktop::reason_code(reason), code);
}

TEST_F(Router, CurrentAddressAndOpenOrganizationWithoutOrganization) {
    start();
    // With no organization the address is null and open_organization navigates to the app's
    // connect view.
    EXPECT_EQ(call("current_address"), ok(nullptr));
    EXPECT_EQ(call("open_organization"), ok());
    EXPECT_EQ(main->navigations(), std::vector<std::string>{"kestrune://app/index.html?view=connect"});
}

TEST_F(Router, CurrentAddressDropsTheTrailingSlash) {
    start(url("http://localhost:3000/"));
    // The reply drops the trailing slash, but the navigation below still uses the stored URL with
    // it.
    EXPECT_EQ(call("current_address"), ok("http://localhost:3000"));
    EXPECT_EQ(call("open_organization"), ok());
    EXPECT_EQ(main->navigations(), std::vector<std::string>{"http://localhost:3000/"});
}

TEST_F(Router, CancelSignIn) {
    start(url("https://cell.example/"));
    desktop->sign_in.set({ks::desktop::Beginning{url("https://cell.example/auth/login"), 3}, 3});

    // Cancelling the current attempt clears it, keeps count at 3 and navigates to the sign-in
    // page.
    EXPECT_EQ(call("cancel_sign_in", {{"attempt", 3}}), ok());
    EXPECT_FALSE(desktop->sign_in.get().attempt.has_value());
    EXPECT_EQ(desktop->sign_in.get().count, 3u);
    // Again with the same number: nothing more to clear, the page is shown again.
    EXPECT_EQ(call("cancel_sign_in", {{"attempt", 3}}), ok());
    // A stale number changes nothing.
    desktop->sign_in.set({ks::desktop::Beginning{url("https://cell.example/auth/login"), 3}, 3});
    // Attempt 2 does not match the stored 3, so the attempt survives and no third navigation is
    // added.
    EXPECT_EQ(call("cancel_sign_in", {{"attempt", 2}}), ok());
    EXPECT_TRUE(desktop->sign_in.get().attempt.has_value());
    EXPECT_EQ(main->navigations(),
              (std::vector<std::string>{"https://cell.example/sign-in", "https://cell.example/sign-in"}));
}

TEST_F(Router, RetrySignInWithoutAFurtherSignIn) {
    start(url("https://cell.example/"));
    // No attempt is in flight and count is 2, so only a retry numbered 2 counts as current.
    desktop->sign_in.set({std::nullopt, 2});
    EXPECT_EQ(call("retry_sign_in", {{"attempt", 1}}), ok());  // stale: nothing
    EXPECT_TRUE(main->navigations().empty());
    EXPECT_EQ(call("retry_sign_in", {{"attempt", 2}}), ok());  // no attempt: the start page
    EXPECT_EQ(main->navigations(), std::vector<std::string>{"https://cell.example/sign-in"});
    EXPECT_EQ(desktop->sign_in.get().count, 2u);
}

TEST_F(Router, RetryOfTheCurrentAttemptCannotBeginAnotherYet) {
    start(url("https://cell.example/"));
    desktop->sign_in.set({ks::desktop::Beginning{url("https://cell.example/auth/login"), 4}, 4});
    // Retrying the current attempt 4 moves count to 5 and clears the attempt; since no new sign-in
    // can begin, the failed view is shown for attempt 5.
    EXPECT_EQ(call("retry_sign_in", {{"attempt", 4}}), ok());
    EXPECT_EQ(desktop->sign_in.get().count, 5u);
    EXPECT_FALSE(desktop->sign_in.get().attempt.has_value());
    EXPECT_EQ(main->navigations(), std::vector<std::string>{"kestrune://app/index.html?view=failed&attempt=5"});
}

TEST_F(Router, UnbindFolder) {
    start();
    const auto folders_json = dir / "data" / "folders.json";
    // Without an address the command is refused as signed-out before anything is written.
    EXPECT_EQ(call("unbind_folder", {{"project", "p1"}}), refused("signed-out", "detail", nullptr));
    EXPECT_FALSE(fs::exists(folders_json));

    desktop->address.set(url("https://cell.example/"));
    // A project without a binding: the file is still saved.
    EXPECT_EQ(call("unbind_folder", {{"project", "p1"}}), ok());
    EXPECT_TRUE(fs::exists(folders_json));

    // A save that fails is answered with its text.
    fs::remove(folders_json);
    // A non-empty folder where the temporary file goes makes the save fail.
    fs::create_directories(ks::files::partial_path(folders_json) / "x");
    auto reply = call("unbind_folder", {{"project", "p1"}});
    ASSERT_EQ(reply["ok"], false);
    // A failed save comes back as a refusal with reason unreachable and the error text as detail,
    // not as a bare bridge error.
    EXPECT_EQ(reply["error"]["reason"], "unreachable");
    EXPECT_TRUE(reply["error"]["detail"].is_string());
    EXPECT_FALSE(reply["error"]["detail"].get<std::string>().empty());
}

TEST_F(Router, OpenAgentShowsAnAgentWindowThatExists) {
    start(url("https://cell.example/"));
    EXPECT_EQ(call("open_agent"), refused("agent-off", "detail", nullptr));
    // The window labelled agent is built inside run_on_main; it is the only change between the
    // refused call above and the ok call below.
    app->run_on_main([&] {
        ks::shell::WindowSpec spec;
        spec.label = "agent";
        spec.url = "http://127.0.0.1:9/";
        ASSERT_TRUE(app->build_window(std::move(spec)).has_value());
    });
    EXPECT_EQ(call("open_agent"), ok());
    auto requests = app->fake_window("agent")->requests();
    // The fake window records requests; a focus request shows that open_agent acted on the window
    // that already existed.
    EXPECT_NE(std::find(requests.begin(), requests.end(), "focus"), requests.end());
}

TEST_F(Router, FolderCommandsWithoutOrganizationAreSignedOut) {
    start();
    EXPECT_EQ(call("folders"), refused("signed-out", "detail", nullptr));
    EXPECT_EQ(call("bind_folder", {{"project", "p"}, {"name", "n"}}), refused("signed-out", "detail", nullptr));
    // Without an address both folder commands refuse before any picker opens.
    EXPECT_TRUE(app->folder_pickers().empty());
}

} // namespace
