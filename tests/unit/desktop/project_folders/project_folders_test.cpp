// The project list and folder binding commands over the fake shell and a fake organization.
#include "block_on.hpp"
#include "desktop_parts.hpp"
#include "fake_http_server.hpp"
#include "fake_shell.hpp"
#include "file_contents.hpp"
#include "parsed_url.hpp"
#include "poll.hpp"

#include <ks/base/async.hpp>
#include <ks/base/http_client.hpp>
#include <ks/desktop/agent/project_folders.hpp>
#include <ks/desktop/config/config.hpp>
#include <ks/desktop/desktop.hpp>
#include <ks/desktop/kept/kept.hpp>
#include <ks/desktop/main_window.hpp>
#include <ks/local/service.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;
using ks::test::read_file;
using Json = nlohmann::ordered_json;
using ks::desktop::Reason;
using ks::desktop::Refused;
using ks::test::Reply;

namespace {

using ks::test::url;

// Wraps a body in a 200 reply with a JSON content type and no other check, so tests can serve
// malformed, empty or oversized bodies under a success status.
Reply list(std::string body) {
    return {200, {{"Content-Type", "application/json"}}, std::move(body)};
}

// Each test gets its own data directory, a fake app that manages a desktop whose address is the
// fake server `cell`, a main window opened on that origin, and a session cookie whose value the
// agent sends as its bearer token.
class ProjectFolders : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep concurrent runs and separate tests from sharing files;
        // removing the directory first clears anything an earlier run left behind.
        dir = fs::temp_directory_path() / ("ks-project-folders-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "work");
        app = ks::test::FakeApp::create();
        auto client = ks::http::Client::create({std::string(ks::desktop::config::user_agent)}).value();
        // Bindings are written to data/folders.json, which the bind tests read back to see whether
        // a call wrote anything.
        service = ks::local::open_service(client, nullptr, dir / "data" / "folders.json");
        // The origin keeps its trailing slash because this exact string is the key under which
        // bindings are stored and the value the bind answer reports as "origin".
        origin = cell.base_url() + "/";
        ks::local::set_origin(*service, url(origin));
        desktop = ks::test::build_desktop({.app = app,
                                           .client = client,
                                           .address = url(origin),
                                           .settings_path = dir / "data" / "settings.json",
                                           .service = service,
                                           .endpoint = {url("http://127.0.0.1:9/"), "t"},
                                           .kept = std::make_shared<ks::desktop::kept::System>()});
        EXPECT_TRUE(app->manage(desktop));
        // The window is built on the main thread; the agent reads the session from it, so closing
        // it later leaves the desktop signed out.
        app->run_on_main([&] {
            ks::shell::WindowSpec spec;
            spec.label = "main";
            spec.url = origin;
            ASSERT_TRUE(app->build_window(std::move(spec)).has_value());
        });
        // With "tok" in place, every organization request is expected to carry "Bearer tok".
        sign_in("tok");
    }
    void TearDown() override {
        app->drain();
        fs::remove_all(dir);
    }

    void sign_in(std::string value) {
        ks::shell::Cookie c;
        c.name = "ks_session";
        c.value = std::move(value);
        c.domain = "127.0.0.1";
        c.path = "/";
        app->put_cookie(std::move(c));
    }

    // Runs the agent coroutine on the app's executor and blocks until it ends, so each test
    // inspects a finished Result rather than a pending one.
    ks::Result<Json, Refused> folders() {
        return ks::test::block_on(app->executor(), ks::desktop::agent::folders(desktop));
    }
    ks::Result<Json, Refused> bind(std::string project, std::string name) {
        return ks::test::block_on(app->executor(),
                                  ks::desktop::agent::bind_folder(desktop, std::move(project), std::move(name)));
    }
    // Counts the requests the fake server has recorded since its last clear_requests call.
    std::size_t requests() const { return cell.requests().size(); }

    ks::test::FakeHttpServer cell;
    fs::path dir;
    std::string origin;
    std::shared_ptr<ks::test::FakeApp> app;
    std::shared_ptr<ks::local::Service> service;
    std::shared_ptr<ks::desktop::Desktop> desktop;
};

// Refusals are compared by equality, so the reason and the detail text must both match; the
// default leaves the detail empty.
Refused refused(Reason reason, std::optional<std::string> detail = std::nullopt) {
    return Refused::command(reason, std::move(detail));
}

} // namespace

// Workspaces come in object or [id, name] form, extra members are ignored, and a project listed in
// two workspaces appears once for each.
TEST_F(ProjectFolders, ProjectsInTheCellsOrderWithTheirFolders) {
    const auto work = fs::canonical(dir / "work");
    // The stored name is "old name", but the answer shows "P1": names come from the organization,
    // and only the folder comes from the binding.
    ASSERT_TRUE(service->folders.bind(origin, "p1", "old name", work));
    fs::create_directories(dir / "other");
    // This binding belongs to a different origin, so p2 from this cell is answered with a null
    // folder.
    ASSERT_TRUE(service->folders.bind("https://other.example/", "p2", "Other", dir / "other"));
    fs::create_directories(dir / "lower");
    // p3 is bound, but the cell lists "P3"; the null folder in the answer shows that project ids
    // are matched exactly, case included.
    ASSERT_TRUE(service->folders.bind(origin, "p3", "lower case", dir / "lower"));

    cell.on("GET", "/api/workspaces", list(R"([{"id":"w1","name":"One","extra":true},["w2","Two"],["w3","Three"]])"));
    cell.on("GET", "/api/workspaces/w1/projects", list(R"([{"name":"P1","id":"p1"},{"id":"p2","name":"P2"}])"));
    cell.on("GET", "/api/workspaces/w2/projects", list("[]"));
    cell.on("GET", "/api/workspaces/w3/projects", list(R"([["p1","P1 again"],["P3","Three"]])"));

    auto answer = folders();
    ASSERT_TRUE(answer) << answer.error().to_json().dump();
    // The answer follows the workspace order of the list, then the project order within each
    // workspace; w2 adds nothing because its list is empty.
    EXPECT_EQ(answer->dump(), R"([{"project":"p1","name":"P1","workspace":"One","folder":")" + work.string() +
                                  R"("},{"project":"p2","name":"P2","workspace":"One","folder":null},)"
                                  R"({"project":"p1","name":"P1 again","workspace":"Three","folder":")" +
                                  work.string() +
                                  R"("},{"project":"P3","name":"Three","workspace":"Three","folder":null}])");
    const auto all = cell.requests();
    // One list request plus one per workspace, sent in list order, including the request for w2's
    // empty project list.
    ASSERT_EQ(all.size(), 4u);
    const char* const order[] = {"/api/workspaces", "/api/workspaces/w1/projects", "/api/workspaces/w2/projects",
                                 "/api/workspaces/w3/projects"};
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].path, order[i]);
        EXPECT_EQ(all[i].header("Authorization"), "Bearer tok");
    }
}

// A 401 means signed out; any other non-2xx status is unreachable and the detail carries the
// status text; a body that does not decode to the expected shape is unreachable with a decoding
// detail.
TEST_F(ProjectFolders, AnswersOfTheWorkspaceList) {
    struct Case {
        const char* what;
        Reply reply;
        std::optional<Refused> refusal; // none: the empty list
    };
    const auto unreachable = [](std::string detail) { return refused(Reason::Unreachable, std::move(detail)); };
    // Worked sizes: "8 MiB" is a bracket, (8 << 20) - 2 spaces and a bracket, exactly 8388608
    // bytes, so it is accepted; "over 8 MiB" is 8388610 bytes and is refused. The oversized 401
    // and 500 still map by status alone. An empty 204 fails because an empty body is not a list.
    const Case cases[] = {
        {"empty list", list("[]"), std::nullopt},
        {"401", {401, {}, "[]"}, refused(Reason::SignedOut)},
        {"403", {403, {}, "[]"}, unreachable("the organization answered 403 Forbidden")},
        {"500", {500, {}, ""}, unreachable("the organization answered 500 Internal Server Error")},
        {"302 page",
         {302, {{"Location", "/sign-in"}}, "<html>moved</html>"},
         unreachable("error decoding response body")},
        {"200 empty", {200, {}, ""}, unreachable("error decoding response body")},
        {"204 empty", {204, {}, ""}, unreachable("error decoding response body")},
        {"name missing", list(R"([{"id":"w"}])"), unreachable("error decoding response body")},
        {"array of one", list(R"([["w"]])"), unreachable("error decoding response body")},
        {"array of three", list(R"([["w","n","x"]])"), unreachable("error decoding response body")},
        {"number for a name", list(R"([{"id":"w","name":1}])"), unreachable("error decoding response body")},
        {"id twice", list(R"([{"id":"w","id":"v","name":"n"}])"), unreachable("error decoding response body")},
        // A list of up to 8 MiB is read; the status of a longer answer still counts.
        {"8 MiB", list("[" + std::string((8 << 20) - 2, ' ') + "]"), std::nullopt},
        {"over 8 MiB", list("[" + std::string(8 << 20, ' ') + "]"),
         unreachable("the response body is larger than 8388608 bytes")},
        {"401 over 8 MiB", {401, {}, std::string(9 << 20, ' ')}, refused(Reason::SignedOut)},
        {"500 over 8 MiB",
         {500, {}, std::string(9 << 20, ' ')},
         unreachable("the organization answered 500 Internal Server Error")},
    };
    // The handler is replaced and the log is cleared for each case, so requests() == 1 shows that
    // a refused or empty list is followed by no project request.
    for (const auto& c : cases) {
        cell.clear_requests();
        cell.on("GET", "/api/workspaces", c.reply);
        auto answer = folders();
        if (c.refusal) {
            ASSERT_FALSE(answer) << c.what;
            EXPECT_EQ(answer.error(), *c.refusal) << c.what;
        } else {
            ASSERT_TRUE(answer) << c.what;
            EXPECT_EQ(answer->dump(), "[]");
        }
        EXPECT_EQ(requests(), 1u) << c.what;
    }
}

// Duplicate keys are refused only in the members that are read: the "id twice" case above fails,
// but repeats inside "meta", "extra" or "tags" do not.
TEST_F(ProjectFolders, NamesRepeatedInsideIgnoredMembersDoNotFailTheList) {
    cell.on("GET", "/api/workspaces", list(R"([{"id":"w1","name":"One","meta":{"t":1,"t":2},"extra":1,"extra":2}])"));
    cell.on("GET", "/api/workspaces/w1/projects", list(R"([{"id":"p1","name":"P1","tags":[{"a":1,"a":2}]}])"));
    auto answer = folders();
    ASSERT_TRUE(answer) << answer.error().to_json().dump();
    EXPECT_EQ(answer->dump(), R"([{"project":"p1","name":"P1","workspace":"One","folder":null}])");
}

// Workspaces are fetched one at a time, and the first failure ends the call. a and b succeed, c's
// 401 refuses the whole list, and d is never asked.
TEST_F(ProjectFolders, OneFailingWorkspaceFailsTheWholeList) {
    cell.on("GET", "/api/workspaces", list(R"([["a","A"],["b","B"],["c","C"],["d","D"]])"));
    for (const char* id : {"a", "b"})
        cell.on("GET", std::string("/api/workspaces/") + id + "/projects", list(R"([["p","P"]])"));
    cell.on("GET", "/api/workspaces/c/projects", Reply{401, {}, ""});
    auto answer = folders();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), refused(Reason::SignedOut));
    EXPECT_EQ(cell.count("GET", "/api/workspaces/d/projects"), 0u);

    cell.on("GET", "/api/workspaces/c/projects", Reply{403, {}, ""});
    answer = folders();
    ASSERT_FALSE(answer);
    // A 403 on a single workspace makes the whole call unreachable, just as it does on the list
    // itself.
    EXPECT_EQ(answer.error().reason, Reason::Unreachable);
}

// The call can be signed out before any request in two ways: no address at all, or an address but
// no main window to read the session from. Both calls together send nothing.
TEST_F(ProjectFolders, SignedOutBeforeAnyRequest) {
    desktop->address.set(std::nullopt);
    auto answer = folders();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), refused(Reason::SignedOut));
    // No main window, so no session.
    desktop->address.set(url(origin));
    // The window may only be closed on the main thread, hence run_on_main.
    app->run_on_main([&] { EXPECT_TRUE(app->fake_window("main")->close()); });
    answer = folders();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), refused(Reason::SignedOut));
    EXPECT_EQ(requests(), 0u);
}

// A workspace id is one path segment: it can never lead the bearer token to another route.
TEST_F(ProjectFolders, WorkspaceIdIsOneEscapedPathSegment) {
    // No handler exists yet for these ids, so the first projects request gets a 404, which ends
    // the call before the second workspace.
    cell.on("GET", "/api/workspaces", list(R"([["../../auth/logout#","Evil"],["a b/c?d","Odd"]])"));
    auto answer = folders();
    ASSERT_TRUE(!answer);
    const auto all = cell.requests();
    ASSERT_EQ(all.size(), 2u); // the second workspace is not reached after the 404
    // '/' and '#' are percent-encoded, so the whole id stays a single segment under
    // /api/workspaces and the token never reaches /auth/logout.
    EXPECT_EQ(all[1].target, "/api/workspaces/..%2F..%2Fauth%2Flogout%23/projects");
    EXPECT_EQ(cell.count("POST", "/auth/logout") + cell.count("GET", "/auth/logout"), 0u);

    cell.on("GET", "/api/workspaces/..%2F..%2Fauth%2Flogout%23/projects", list("[]"));
    // The space and '?' are encoded as %20 and %3F; with both handlers in place the call succeeds,
    // and "Odd" comes first because the Evil workspace has no projects.
    cell.on("GET", "/api/workspaces/a%20b%2Fc%3Fd/projects", list(R"([["p","P"]])"));
    answer = folders();
    ASSERT_TRUE(answer) << answer.error().to_json().dump();
    EXPECT_EQ((*answer)[0]["workspace"], "Odd");

    // An empty, "." or ".." segment would vanish or climb when the path is resolved, so such ids
    // are refused as unreachable after only the list request.
    for (const char* id : {"", ".", ".."}) {
        cell.clear_requests();
        cell.on("GET", "/api/workspaces", list(Json::array({Json::array({id, "W"})}).dump()));
        answer = folders();
        ASSERT_FALSE(answer) << id;
        EXPECT_EQ(answer.error().reason, Reason::Unreachable) << id;
        EXPECT_EQ(requests(), 1u) << id;
    }
}

// The session read for a request belongs to the organization the call began with: after a
// switch, the call ends signed out instead of sending one organization's token to the other.
TEST_F(ProjectFolders, OrganizationSwitchDuringTheCall) {
    ks::test::FakeHttpServer other;
    const std::string other_origin = other.base_url() + "/";
    auto desktop_ptr = desktop;
    // The handler holds its own copy of the desktop pointer and switches the address while the
    // list is being served. The next request would then need the other organization's session, so
    // the call ends signed out, and neither server sees a projects request.
    cell.on("GET", "/api/workspaces", [desktop_ptr, other_origin](const ks::http::Request&) {
        desktop_ptr->address.set(url(other_origin));
        return list(R"([["w","W"]])");
    });
    auto answer = folders();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), refused(Reason::SignedOut));
    EXPECT_EQ(cell.count("GET", "/api/workspaces/w/projects"), 0u);
    EXPECT_TRUE(other.requests().empty());
}

// The picked path work/sub/.. is stored and answered as the canonical work directory, the picker
// title is "Folder for " followed by the name, and one binding is written.
TEST_F(ProjectFolders, BindAFolderThroughThePicker) {
    const auto work = fs::canonical(dir / "work");
    fs::create_directories(dir / "work" / "sub");
    app->queue_folder_answer(std::optional<fs::path>(dir / "work" / "sub" / ".."));
    auto answer = bind("p1", "Project One");
    ASSERT_TRUE(answer) << answer.error().to_json().dump();
    EXPECT_EQ(answer->dump(),
              Json({{"origin", origin}, {"project", "p1"}, {"name", "Project One"}, {"path", work.string()}}).dump());
    ASSERT_EQ(app->folder_pickers().size(), 1u);
    EXPECT_EQ(app->folder_pickers()[0].title, "Folder for Project One");
    EXPECT_EQ(ks::local::parse_folders(read_file(dir / "data" / "folders.json"))->size(), 1u);

    // Cancelled: null, nothing written.
    const auto before = read_file(dir / "data" / "folders.json");
    // An empty project name still opens the picker, whose title then ends after "Folder for ".
    answer = bind("p2", "");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(app->folder_pickers().back().title, "Folder for ");
    // The file is byte-for-byte unchanged, so a null answer writes nothing.
    EXPECT_EQ(read_file(dir / "data" / "folders.json"), before);
}

// A path that does not exist gives NotAFolder with that path; a folder bound by another
// organization gives Taken with that binding's name; a picker error gives Unreachable with its
// message. None of them leaves a binding for this origin.
TEST_F(ProjectFolders, BindRefusals) {
    fs::create_directories(dir / "theirs");
    ASSERT_TRUE(service->folders.bind("https://other.example/", "q", "Their project", dir / "theirs"));
    struct Case {
        const char* what;
        ks::shell::Result<std::optional<fs::path>> picked;
        Refused refusal;
    };
    const Case cases[] = {
        {"deleted folder", std::optional<fs::path>(dir / "gone"), refused(Reason::NotAFolder, (dir / "gone").string())},
        {"taken by another organization", std::optional<fs::path>(dir / "theirs"),
         refused(Reason::Taken, "Their project")},
        {"picker failed", ks::shell::Error{"the dialog could not be shown"},
         refused(Reason::Unreachable, "the dialog could not be shown")},
    };
    for (const auto& c : cases) {
        app->queue_folder_answer(c.picked);
        auto answer = bind("p", "P");
        ASSERT_FALSE(answer) << c.what;
        EXPECT_EQ(answer.error(), c.refusal) << c.what;
    }
    EXPECT_TRUE(service->folders.bindings_for(origin).empty());

    // With no address, the call is refused before any picker opens, so the picker count does not
    // change.
    desktop->address.set(std::nullopt);
    const auto pickers = app->folder_pickers().size();
    auto answer = bind("p", "P");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), refused(Reason::SignedOut));
    EXPECT_EQ(app->folder_pickers().size(), pickers);
}

// The picker is held open while the address switches. Unlike the folder list, the bind completes
// and records the binding under the origin it started with.
TEST_F(ProjectFolders, BindKeepsTheOrganizationOfItsStart) {
    app->hold_folder_pickers(true);
    app->queue_folder_answer(std::optional<fs::path>(dir / "work"));
    auto pending = boost::asio::co_spawn(app->executor(), ks::desktop::agent::bind_folder(desktop, "p", "P"),
                                         boost::asio::use_future);
    // Polls every 5 ms for up to 5 s until the bind has opened its picker.
    const bool picker_open = ks::test::poll_until([&] { return !app->folder_pickers().empty(); },
                                                  std::chrono::seconds(5), std::chrono::milliseconds(5));
    if (!picker_open) app->release_folder_pickers(); // lets the bind end, so the test fails instead of hanging
    ASSERT_TRUE(picker_open) << "the folder picker never opened";
    // The switch happens while the picker is still open, after the bind has already read its
    // origin.
    desktop->address.set(url("https://switched.example/"));
    app->release_folder_pickers();
    auto answer = pending.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["origin"], origin);
    EXPECT_EQ(service->folders.bindings_for(origin).size(), 1u);
}
