// The command router through the bridge: exact names, argument errors without a reason, the
// two refusal shapes and the inline commands.
#include "commands_fixture.hpp"

#include <ks/desktop/command_refusal.hpp>

#include <algorithm>

namespace {

using namespace commands_test;
using ks::desktop::Reason;
using ks::desktop::Refused;

// Router adds nothing to the Commands fixture, so these tests run on the same setup under the name
// Router.
class Router : public Commands {};

// A failure of the bridge itself: a plain text, never an object with a reason.
void expect_bridge_error(const Json& reply, const std::string& what) {
    // The default of true makes a reply that lacks the ok member fail this check rather than pass
    // it.
    EXPECT_EQ(reply.value("ok", true), false) << what;
    // Requiring a string tells a bridge failure apart from a refusal, whose error is an object
    // with a reason.
    EXPECT_TRUE(reply.contains("error") && reply["error"].is_string()) << what << ": " << reply;
}

// Each bad name differs from a real command only by case, spacing, separators, plural or a
// trailing newline. The arguments carry every member a body could read, so a failure can only come
// from the name.
TEST_F(Router, OnlyTheExactNamesAreCommands) {
    start(url("https://cell.example/"));
    for (const char* name : {"Connect", "connect ", " connect", "CURRENT_ADDRESS", "current-address", "",
                             "currentaddress", "open_agents", "unbind_folder\n"})
        expect_bridge_error(call(name, Json{{"address", "x"}, {"project", "p"}, {"attempt", 1}}), name);
    // An empty navigation list shows that no body ran for any of the rejected names.
    EXPECT_TRUE(main->navigations().empty());

    // The nine names all reach a body.
    EXPECT_EQ(call("current_address"), ok("https://cell.example"));
    EXPECT_EQ(call("open_organization"), ok());
    // Attempt 0 matches nothing here, since no sign-in was set, so the call still answers ok.
    EXPECT_EQ(call("cancel_sign_in", {{"attempt", 0}}), ok());
    EXPECT_EQ(call("retry_sign_in", {{"attempt", 5}}), ok());
    EXPECT_EQ(call("unbind_folder", {{"project", "p1"}}), ok());
    // With no window labelled agent, open_agent is refused in the command shape with a null
    // detail.
    EXPECT_EQ(call("open_agent"), refused("agent-off", "detail", nullptr));
    // No session cookie in the main window: signed out. The folder picker is closed unchosen.
    EXPECT_EQ(call("folders"), refused("signed-out", "detail", nullptr));
    // The fake picker closes without a choice, and that answers ok with no value.
    EXPECT_EQ(call("bind_folder", {{"project", "p"}, {"name", "n"}}), ok());
    // Exactly one picker was opened, by the bind_folder call just above.
    EXPECT_EQ(app->folder_pickers().size(), 1u);
    // An empty address is refused in the connect shape, which carries origin instead of detail.
    EXPECT_EQ(call("connect", {{"address", ""}}), refused("empty", "origin", nullptr));
}

TEST_F(Router, ArgumentsOfTheWrongKindFailWithoutAReason) {
    start(url("https://cell.example/"));
    // Attempt 3 is live with count 3. Any body that ran with a matching attempt would clear it,
    // which is checked below.
    desktop->sign_in.set({ks::desktop::Beginning{url("https://cell.example/auth/login"), 3}, 3});
    struct Case {
        std::string command;
        Json args;
    };
    // These cases are rejected before any body runs: a missing member, a negative, string,
    // fractional or null attempt, a boolean, a non-string project or name, a bind_folder without a
    // name, and an array as an address.
    const std::vector<Case> cases = {
        {"cancel_sign_in", Json::object()},         {"cancel_sign_in", {{"attempt", -1}}},
        {"cancel_sign_in", {{"attempt", "3"}}},     {"cancel_sign_in", {{"attempt", 3.5}}},
        {"cancel_sign_in", {{"attempt", nullptr}}}, {"retry_sign_in", {{"attempt", true}}},
        {"unbind_folder", {{"project", 1}}},        {"unbind_folder", Json::object()},
        {"bind_folder", {{"project", "p"}}},        {"bind_folder", {{"project", "p"}, {"name", 2}}},
        {"connect", {{"address", Json::array()}}},
    };
    // The label joins the command and its dumped arguments, so a failing case can be told apart
    // from the others.
    for (const auto& c : cases) expect_bridge_error(call(c.command, c.args), c.command + " " + c.args.dump());
    // No body ran: the attempt is still there and nothing was navigated or saved.
    EXPECT_TRUE(desktop->sign_in.get().attempt.has_value());
    EXPECT_TRUE(main->navigations().empty());
    // unbind_folder writes folders.json even for a project that has no binding, as UnbindFolder
    // shows. A missing file therefore proves its body never ran.
    EXPECT_FALSE(fs::exists(dir / "data" / "folders.json"));
}

// A connect refusal carries reason and origin, and a command refusal carries reason and detail. A
// member that is not given is null.
TEST(RefusedShapes, ConnectAndCommand) {
    EXPECT_EQ(Refused::connect(Reason::Unreachable, "https://cell.example/").to_json(),
              (nlohmann::ordered_json{{"reason", "unreachable"}, {"origin", "https://cell.example/"}}));
    EXPECT_EQ(Refused::connect(Reason::Insecure).to_json(),
              (nlohmann::ordered_json{{"reason", "insecure"}, {"origin", nullptr}}));
    EXPECT_EQ(Refused::command(Reason::Taken, "Website").to_json(),
              (nlohmann::ordered_json{{"reason", "taken"}, {"detail", "Website"}}));
    EXPECT_EQ(Refused::command(Reason::SignedOut).to_json(),
              (nlohmann::ordered_json{{"reason", "signed-out"}, {"detail", nullptr}}));
    // The page receives the members in this order.
    EXPECT_EQ(Refused::connect(Reason::Insecure).to_json().dump(), R"({"reason":"insecure","origin":null})");
    // reply_error wraps the refusal object as the error of a reply whose ok is false.
    EXPECT_EQ(ks::shell::reply_error(Refused::command(Reason::Taken, "Website").to_json()),
              R"({"ok":false,"error":{"reason":"taken","detail":"Website"}})");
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
    // Each of the nine Reason values maps to its own kebab-case code.
    for (const auto& [reason, code] : codes) EXPECT_EQ(ks::desktop::reason_code(reason), code);
}

// Without an address, start() leaves no organization, so current_address answers null.
TEST_F(Router, CurrentAddressAndOpenOrganizationWithoutOrganization) {
    start();
    EXPECT_EQ(call("current_address"), ok(nullptr));
    EXPECT_EQ(call("open_organization"), ok());
    // With no organization, open_organization shows the app's connect view instead of a remote
    // page.
    EXPECT_EQ(main->navigations(), std::vector<std::string>{"kestrune://app/index.html?view=connect"});
}

// The stored address keeps its trailing slash. Only the answer of current_address drops it.
TEST_F(Router, CurrentAddressDropsTheTrailingSlash) {
    start(url("http://localhost:3000/"));
    EXPECT_EQ(call("current_address"), ok("http://localhost:3000"));
    EXPECT_EQ(call("open_organization"), ok());
    // Navigation uses the full href, slash included.
    EXPECT_EQ(main->navigations(), std::vector<std::string>{"http://localhost:3000/"});
}

TEST_F(Router, CancelSignIn) {
    start(url("https://cell.example/"));
    // The pair is the live attempt, begun at the login address with number 3, and the count, which
    // is also 3.
    desktop->sign_in.set({ks::desktop::Beginning{url("https://cell.example/auth/login"), 3}, 3});

    // A matching number clears the attempt, leaves the count at 3 and navigates to the sign-in
    // page.
    EXPECT_EQ(call("cancel_sign_in", {{"attempt", 3}}), ok());
    EXPECT_FALSE(desktop->sign_in.get().attempt.has_value());
    EXPECT_EQ(desktop->sign_in.get().count, 3u);
    // Again with the same number: nothing more to clear, the page is shown again.
    EXPECT_EQ(call("cancel_sign_in", {{"attempt", 3}}), ok());
    // A stale number changes nothing.
    desktop->sign_in.set({ks::desktop::Beginning{url("https://cell.example/auth/login"), 3}, 3});
    // Number 2 is below the current 3, so the attempt stays and nothing is navigated.
    EXPECT_EQ(call("cancel_sign_in", {{"attempt", 2}}), ok());
    EXPECT_TRUE(desktop->sign_in.get().attempt.has_value());
    // The two navigations come only from the two matching cancels. The stale call added none.
    EXPECT_EQ(main->navigations(),
              (std::vector<std::string>{"https://cell.example/sign-in", "https://cell.example/sign-in"}));
}

TEST_F(Router, RetrySignInWithoutAFurtherSignIn) {
    start(url("https://cell.example/"));
    // The state has no live attempt and a count of 2.
    desktop->sign_in.set({std::nullopt, 2});
    EXPECT_EQ(call("retry_sign_in", {{"attempt", 1}}), ok()); // stale: nothing
    EXPECT_TRUE(main->navigations().empty());
    // A number equal to the count, with no attempt in progress, leads back to the sign-in start
    // page.
    EXPECT_EQ(call("retry_sign_in", {{"attempt", 2}}), ok()); // no attempt: the start page
    EXPECT_EQ(main->navigations(), std::vector<std::string>{"https://cell.example/sign-in"});
    // The count is unchanged, since no new attempt was begun.
    EXPECT_EQ(desktop->sign_in.get().count, 2u);
}

TEST_F(Router, RetryOfTheCurrentAttemptCannotBeginAnotherYet) {
    start(url("https://cell.example/"));
    desktop->sign_in.set({ks::desktop::Beginning{url("https://cell.example/auth/login"), 4}, 4});
    // Retrying the live attempt 4 raises the count to 5 and clears the attempt.
    EXPECT_EQ(call("retry_sign_in", {{"attempt", 4}}), ok());
    EXPECT_EQ(desktop->sign_in.get().count, 5u);
    EXPECT_FALSE(desktop->sign_in.get().attempt.has_value());
    // The failed view is numbered with the new count, 5, not with the retried 4.
    EXPECT_EQ(main->navigations(), std::vector<std::string>{"kestrune://app/index.html?view=failed&attempt=5"});
}

TEST_F(Router, UnbindFolder) {
    start();
    const auto folders_json = dir / "data" / "folders.json";
    // Before any address is set, the command is refused as signed-out and nothing is written.
    EXPECT_EQ(call("unbind_folder", {{"project", "p1"}}), refused("signed-out", "detail", nullptr));
    EXPECT_FALSE(fs::exists(folders_json));

    // Once an address is set, the same call is accepted.
    desktop->address.set(url("https://cell.example/"));
    // A project without a binding: the file is still saved.
    EXPECT_EQ(call("unbind_folder", {{"project", "p1"}}), ok());
    EXPECT_TRUE(fs::exists(folders_json));

    // A save that fails is answered with its text: here a folder stands in the file's place.
    fs::remove(folders_json);
    // A directory with a child now sits at the file's path, so the save cannot write the file.
    fs::create_directories(folders_json / "x");
    // The OS error text of the failed save becomes the detail of an unreachable refusal in the
    // command shape.
    EXPECT_EQ(call("unbind_folder", {{"project", "p1"}}),
              refused("unreachable", "detail", "Is a directory (os error 21)"));
}

TEST_F(Router, OpenAgentShowsAnAgentWindowThatExists) {
    start(url("https://cell.example/"));
    EXPECT_EQ(call("open_agent"), refused("agent-off", "detail", nullptr));
    // The window is built on the main thread through run_on_main.
    app->run_on_main([&] {
        ks::shell::WindowSpec spec;
        spec.label = "agent";
        spec.url = "http://127.0.0.1:9/";
        ASSERT_TRUE(app->build_window(std::move(spec)).has_value());
    });
    EXPECT_EQ(call("open_agent"), ok());
    auto requests = app->fake_window("agent")->requests();
    // Opening an existing agent window sends it a focus request.
    EXPECT_NE(std::find(requests.begin(), requests.end(), "focus"), requests.end());
}

// The page receives the members of every answer in their documented order: project rows as
// {project, name, workspace, folder}, a new binding as {origin, project, name, path}.
TEST_F(Router, AnswersKeepTheirMemberOrder) {
    // A local fake HTTP server plays the organization, and its base URL with a slash is the saved
    // origin.
    ks::test::FakeHttpServer cell;
    const std::string origin = cell.base_url() + "/";
    start(url(origin));
    ks::shell::Cookie session;
    session.name = "ks_session";
    session.value = "tok";
    session.domain = "127.0.0.1";
    session.path = "/";
    app->put_cookie(std::move(session));
    const ks::http::Headers json{{"Content-Type", "application/json"}};
    // One workspace with two projects gives folders exactly two rows to list.
    cell.on("GET", "/api/workspaces", ks::test::Reply{200, json, R"([{"id":"w1","name":"One"}])"});
    cell.on("GET", "/api/workspaces/w1/projects",
            ks::test::Reply{200, json, R"([{"id":"p1","name":"P1"},{"id":"p2","name":"P2"}])"});
    fs::create_directories(dir / "work");
    // The canonical path is used so that the expected text matches the path the command reports.
    const auto work = fs::canonical(dir / "work");

    // The answer is queued before bind_folder opens the picker, and the picker returns it.
    app->queue_folder_answer(std::optional<fs::path>(work));
    main->set_current_url("kestrune://app/index.html");
    // invoke_text returns the raw reply text, so the member order is checked byte for byte.
    EXPECT_EQ(main->invoke_text("bind_folder", {{"project", "p1"}, {"name", "P1"}}),
              R"({"ok":true,"value":{"origin":")" + origin + R"(","project":"p1","name":"P1","path":")" +
                  work.string() + R"("}})");
    // p1 shows the folder just bound. p2 has no binding, so its folder is null.
    EXPECT_EQ(main->invoke_text("folders"),
              R"({"ok":true,"value":[{"project":"p1","name":"P1","workspace":"One","folder":")" + work.string() +
                  R"("},{"project":"p2","name":"P2","workspace":"One","folder":null}]})");
    // Refusals of both shapes, through the same path.
    app->queue_folder_answer(std::optional<fs::path>(work));
    // The same folder for p2 is refused as taken, with detail naming P1, the project that already
    // holds it.
    EXPECT_EQ(main->invoke_text("bind_folder", {{"project", "p2"}, {"name", "P2"}}),
              R"({"ok":false,"error":{"reason":"taken","detail":"P1"}})");
    // A plain http address for a non-local host is refused as insecure in the connect shape.
    EXPECT_EQ(main->invoke_text("connect", {{"address", "http://cell.example"}}),
              R"({"ok":false,"error":{"reason":"insecure","origin":null}})");
}

TEST_F(Router, FolderCommandsWithoutOrganizationAreSignedOut) {
    start();
    EXPECT_EQ(call("folders"), refused("signed-out", "detail", nullptr));
    EXPECT_EQ(call("bind_folder", {{"project", "p"}, {"name", "n"}}), refused("signed-out", "detail", nullptr));
    // No picker opens when the organization is missing, because the refusal comes first.
    EXPECT_TRUE(app->folder_pickers().empty());
}

} // namespace
