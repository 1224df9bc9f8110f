// The connect command against a fake cell: refusals, what a successful connect changes, and
// overlapping calls.
#include "block_on.hpp"
#include "commands_fixture.hpp"
#include "desktop_parts.hpp"
#include "raw_http_server.hpp"

#include <ks/base/async.hpp>
#include <ks/base/log.hpp>
#include <ks/desktop/connect.hpp>

namespace {

using namespace commands_test;

class Connect : public Commands {
protected:
    ks::test::FakeHttpServer cell;

    std::string cell_address() const { return cell.base_url() + "/"; }
    void providers(unsigned status, std::string body,
                   ks::http::Headers headers = {{"Content-Type", "application/json"}}) {
        cell.on("GET", "/auth/providers", ks::test::Reply{status, std::move(headers), std::move(body)});
    }
    // The connect call with its address, and the lines it logged.
    std::pair<Json, std::string> connect_logged(const std::string& address) {
        ::setenv("KESTRUNE_LOG", "ks_desktop=info", 1);
        ::setenv("NO_COLOR", "1", 1);
        ks::log::install();
        ::testing::internal::CaptureStderr();
        Json reply = call("connect", {{"address", address}});
        return {std::move(reply), ::testing::internal::GetCapturedStderr()};
    }
};

TEST_F(Connect, RefusalsOfTheTypedText) {
    start();
    struct Case {
        std::string typed;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"", "empty"},
        {" \t\xC2\xA0 ", "empty"},
        {"http://cell.example", "insecure"},
        {"ftp://cell.example", "invalid"},
        {"two words", "invalid"},
        {"http://user@localhost:3000", "invalid"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call("connect", {{"address", c.typed}}), refused(c.reason, "origin", nullptr)) << c.typed;
    EXPECT_TRUE(main->navigations().empty());
    EXPECT_FALSE(fs::exists(settings));
}

TEST_F(Connect, AnswersOfTheCell) {
    start();
    struct Case {
        unsigned status;
        std::string body;
        ks::http::Headers headers;
        bool organization;
    };
    const ks::http::Headers json{{"Content-Type", "application/json"}};
    const std::vector<Case> cases = {
        {200, "[]", json, true},
        {200, " \r\n[ ]\n\t", json, true},
        {200, "[{\"id\":\"google\"},1,\"x\",[null]]", json, true},
        {201, "[]", json, true},
        {200, "[]", {{"Content-Type", "text/html"}}, true},
        {200, "{}", json, false},
        {200, "[1] x", json, false},
        {200, "", json, false},
        {200, "null", json, false},
        {200, "[1,]", json, false},
        {204, "", {}, false},
        {301, "[]", {{"Location", "https://cell.example/auth/providers"}}, false},
        {302, "[]", {{"Location", "/elsewhere"}}, false},
        {404, "[]", json, false},
        {500, "[]", json, false},
        // A list of up to 1 MiB is read; a longer one is not an organization's.
        {200, "[" + std::string((1 << 20) - 2, ' ') + "]", json, true},
        {200, "[" + std::string(1 << 20, ' ') + "]", json, false},
    };
    std::uint64_t accepted = 0;
    for (const auto& c : cases) {
        cell.on("GET", "/auth/providers", ks::test::Reply{c.status, c.headers, c.body});
        auto reply = call("connect", {{"address", cell.base_url()}});
        if (c.organization) {
            EXPECT_EQ(reply, ok()) << c.status << " " << c.body.substr(0, 40);
            ++accepted;
        } else {
            EXPECT_EQ(reply, refused("not-an-organization", "origin", cell_address()))
                << c.status << " " << c.body.substr(0, 40);
        }
    }
    // Each accepted connect sent the window to the organization once; refusals changed nothing.
    EXPECT_EQ(main->navigations().size(), accepted);
    EXPECT_EQ(desktop->sign_in.get().count, accepted);
    // The client followed no redirect and sent its own User-Agent.
    for (const auto& r : cell.requests()) {
        EXPECT_EQ(r.path, "/auth/providers");
        EXPECT_EQ(r.header("User-Agent").value_or(""), "Kestrune/0.1.0");
    }
}

TEST_F(Connect, NoAnswerIsUnreachableWithTheAddress) {
    start();
    // A port on which nothing listens (the cell is stopped), and a server that closes the
    // connection before any head.
    ks::test::FakeHttpServer gone;
    const std::string base = gone.base_url();
    gone.stop();
    ks::test::RawHttpServer silent("");
    for (const auto& address : {base, silent.base_url()}) {
        auto [reply, logged] = connect_logged(address);
        EXPECT_EQ(reply, refused("unreachable", "origin", address + "/"));
        EXPECT_NE(logged.find("no answer"), std::string::npos) << logged;
    }
    EXPECT_FALSE(address().has_value());
    EXPECT_FALSE(fs::exists(settings));
}

// Once the head of the answer came, the server did answer: a body that fails after it is no
// organization's, and nothing is logged.
TEST_F(Connect, ABodyCutShortIsNotAnOrganization) {
    start();
    using After = ks::test::RawHttpServer::After;
    ks::test::RawHttpServer cut("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n[]", After::Close);
    ks::test::RawHttpServer broken("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]\r\nzz\r\n",
                                   After::Close);
    for (const auto* server : {&cut, &broken}) {
        auto [reply, logged] = connect_logged(server->base_url());
        EXPECT_EQ(reply, refused("not-an-organization", "origin", server->base_url() + "/"));
        EXPECT_EQ(logged.find("no answer"), std::string::npos) << logged;
        EXPECT_EQ(server->requests(), 1u);
    }
    EXPECT_FALSE(address().has_value());
    EXPECT_FALSE(fs::exists(settings));
}

TEST_F(Connect, ARefusalChangesNothing) {
    start(url("https://before.example/"));
    desktop->sign_in.set({ks::desktop::Beginning{url("https://before.example/auth/login"), 4}, 4});
    providers(200, "{}");
    EXPECT_EQ(call("connect", {{"address", cell.base_url()}}),
              refused("not-an-organization", "origin", cell_address()));
    EXPECT_EQ(address(), "https://before.example/");
    EXPECT_EQ(desktop->sign_in.get().count, 4u);
    EXPECT_TRUE(desktop->sign_in.get().attempt.has_value());
    EXPECT_EQ(ks::local::current_origin(*service)->href(), "https://before.example/");
    EXPECT_TRUE(main->navigations().empty());
    EXPECT_FALSE(fs::exists(settings));
}

TEST_F(Connect, TakesTheOrganization) {
    start(url("https://before.example/"));
    desktop->sign_in.set({ks::desktop::Beginning{url("https://before.example/auth/login"), 7}, 7});
    providers(200, "[]");
    const auto generation = desktop->agent_generation.load();

    // Typed with a path, a query and another letter case: the origin is what counts.
    const std::string typed = "  HTTP://127.0.0.1:" + std::to_string(cell.port()) + "/some/page?x=1 ";
    EXPECT_EQ(call("connect", {{"address", typed}}), ok());

    EXPECT_EQ(read_file(settings), "{\n  \"origin\": \"" + cell_address() + "\"\n}");
    EXPECT_FALSE(fs::exists(settings.parent_path() / "settings.json.partial"));
    EXPECT_EQ(address(), cell_address());
    EXPECT_EQ(desktop->sign_in.get().count, 8u);
    EXPECT_FALSE(desktop->sign_in.get().attempt.has_value());
    EXPECT_EQ(ks::local::current_origin(*service)->href(), cell_address());
    EXPECT_EQ(main->navigations(), std::vector<std::string>{cell_address()});
    EXPECT_EQ(desktop->navigations.load(), 1u);
    EXPECT_TRUE(eventually([&] { return desktop->agent_generation.load() == generation + 1; }));
    EXPECT_EQ(call("current_address"), ok(cell.base_url()));
}

TEST_F(Connect, TheSameAddressAgainKeepsTheConnection) {
    start();
    providers(200, "[]");
    ASSERT_EQ(call("connect", {{"address", cell.base_url()}}), ok());
    auto connection = service->connection();
    ASSERT_TRUE(eventually([&] { return desktop->agent_generation.load() == 1; }));
    // A harness runs now: connecting to the same address again does not start another.
    auto [running, ended] = ks::async::watch<bool>(false);
    desktop->harness = ks::desktop::agent::Harness{std::nullopt, url("http://127.0.0.1:4000/"), std::nullopt, ended};
    fs::remove(settings);

    ASSERT_EQ(call("connect", {{"address", cell.base_url() + "/"}}), ok());
    EXPECT_EQ(cell.count("GET", "/auth/providers"), 2u);
    EXPECT_TRUE(fs::exists(settings));
    EXPECT_EQ(service->connection(), connection);
    EXPECT_EQ(desktop->sign_in.get().count, 2u);
    EXPECT_EQ(main->navigations(), (std::vector<std::string>{cell_address(), cell_address()}));
    // Starting a task runs it up to its first wait, so a start that the call began asked for the
    // harness slot before the call answered; the slot goes first come, first served.
    auto slot = boost::asio::co_spawn(app->executor(), desktop->harness_mutex.lock(), boost::asio::use_future);
    ASSERT_EQ(slot.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "a start holds the harness slot";
    slot.get().unlock();
    EXPECT_EQ(desktop->agent_generation.load(), 1u);

    // Without a harness the agent is started again.
    desktop->harness.reset();
    ASSERT_EQ(call("connect", {{"address", cell.base_url()}}), ok());
    EXPECT_TRUE(eventually([&] { return desktop->agent_generation.load() == 2; }));
    EXPECT_EQ(service->connection(), connection);
}

TEST_F(Connect, AnUnwritableSettingsFolderStillConnects) {
    // The settings folder lies below a plain file, so it cannot be created.
    start(std::nullopt, "blocker/data");
    std::ofstream(dir / "blocker") << "x";
    providers(200, "[]");
    EXPECT_EQ(call("connect", {{"address", cell.base_url()}}), ok());
    EXPECT_EQ(address(), cell_address());
    EXPECT_EQ(main->navigations(), std::vector<std::string>{cell_address()});
    EXPECT_FALSE(fs::exists(settings));
}

// Two calls that overlap change the state one after the other, in the order they came: the
// window, the desktop's address, the local service and settings.json end on the same
// organization, the one of the later call.
TEST_F(Connect, OverlappingCallsEndOnOneOrganization) {
    ks::test::FakeHttpServer second;
    start(url(cell_address()));
    providers(200, "[]");
    second.on("GET", "/auth/providers", ks::test::Reply{200, {}, "[]"});

    // An agent start holds the harness slot, so a connect to the address in use waits there,
    // after it has set the address and before it navigates.
    auto slot = ks::test::block_on(app->executor(), desktop->harness_mutex.lock());
    auto first = call_async("connect", {{"address", cell.base_url()}});
    ASSERT_TRUE(eventually([&] { return fs::exists(settings) && desktop->sign_in.get().count == 1; }));

    auto later = call_async("connect", {{"address", second.base_url()}});
    ASSERT_TRUE(eventually([&] { return second.count("GET", "/auth/providers") == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(later.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the later call changed the state while the earlier one was still changing it";

    slot.unlock();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(later.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(first.get(), ok());
    EXPECT_EQ(later.get(), ok());

    const std::string expected = second.base_url() + "/";
    EXPECT_EQ(main->navigations(), (std::vector<std::string>{cell_address(), expected}));
    EXPECT_EQ(address(), expected);
    EXPECT_EQ(ks::local::current_origin(*service)->href(), expected);
    EXPECT_EQ(read_file(settings), "{\n  \"origin\": \"" + expected + "\"\n}");
    EXPECT_EQ(desktop->sign_in.get().count, 2u);
}

// A call takes its place in the queue when it is made, not when its organization answers: an
// earlier call to a slow cell lands before a later call to a quick one.
TEST_F(Connect, AnEarlierCallToASlowCellLandsFirst) {
    ks::test::FakeHttpServer quick;
    start();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    cell.on("GET", "/auth/providers", [released](const ks::http::Request&) {
        // Bounded; were the release late, the cell answers anyway and the order check below fails.
        (void)released.wait_for(std::chrono::seconds(10));
        return ks::test::Reply{200, {{"Content-Type", "application/json"}}, "[]"};
    });
    quick.on("GET", "/auth/providers", ks::test::Reply{200, {{"Content-Type", "application/json"}}, "[]"});

    auto earlier = call_async("connect", {{"address", cell.base_url()}});
    ASSERT_TRUE(eventually([&] { return cell.count("GET", "/auth/providers") == 1; }));
    auto later = call_async("connect", {{"address", quick.base_url()}});
    ASSERT_TRUE(eventually([&] { return quick.count("GET", "/auth/providers") == 1; }));
    // The quick organization has answered; still the later call waits for the earlier one.
    EXPECT_EQ(later.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
        << "the later call took the organization while the earlier one waited for its answer";
    release.set_value();

    ASSERT_EQ(earlier.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(later.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(earlier.get(), ok());
    EXPECT_EQ(later.get(), ok());
    const std::string last = quick.base_url() + "/";
    EXPECT_EQ(main->navigations(), (std::vector<std::string>{cell_address(), last}));
    EXPECT_EQ(address(), last);
    EXPECT_EQ(read_file(settings), "{\n  \"origin\": \"" + last + "\"\n}");
}

// A call's place in the queue is taken when the call is made, not when its task first runs: of
// two calls made in order, the first lands first even when the second starts running first.
TEST_F(Connect, ACallTakesItsPlaceWhenItIsMade) {
    ks::test::FakeHttpServer quick;
    start();
    providers(200, "[]");
    quick.on("GET", "/auth/providers", ks::test::Reply{200, {{"Content-Type", "application/json"}}, "[]"});

    auto first = ks::desktop::connect(desktop, cell.base_url());
    auto second = ks::desktop::connect(desktop, quick.base_url());
    auto later = boost::asio::co_spawn(app->executor(), std::move(second), boost::asio::use_future);
    ASSERT_TRUE(eventually([&] { return quick.count("GET", "/auth/providers") == 1; }));
    auto earlier = boost::asio::co_spawn(app->executor(), std::move(first), boost::asio::use_future);

    ASSERT_EQ(earlier.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(later.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(earlier.get().has_value()) << "the earlier call was refused";
    EXPECT_FALSE(later.get().has_value()) << "the later call was refused";
    const std::string last = quick.base_url() + "/";
    EXPECT_EQ(main->navigations(), (std::vector<std::string>{cell_address(), last}));
    EXPECT_EQ(address(), last);
}

// The queue is the desktop's own: a connect held up in one desktop does not hold up a connect
// of another desktop in the same process.
TEST_F(Connect, AnotherDesktopsConnectDoesNotWait) {
    start(url(cell_address()));
    providers(200, "[]");
    // The connect to the address in use waits at the held harness slot, inside its queue.
    auto slot = ks::test::block_on(app->executor(), desktop->harness_mutex.lock());
    auto held = call_async("connect", {{"address", cell.base_url()}});
    ASSERT_TRUE(eventually([&] { return fs::exists(settings) && desktop->sign_in.get().count == 1; }));

    const auto other_settings = dir / "other" / "settings.json";
    auto other = ks::test::build_desktop({.app = app,
                                          .client = desktop->client,
                                          .address = url(cell_address()),
                                          .settings_path = other_settings,
                                          .service = service,
                                          .endpoint = desktop->endpoint,
                                          .kept = desktop->kept});
    auto connecting =
        boost::asio::co_spawn(app->executor(), ks::desktop::connect(other, cell.base_url()), boost::asio::use_future);
    const bool answered = connecting.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    slot.unlock();
    ASSERT_TRUE(answered) << "the other desktop's connect waited for this desktop's";
    EXPECT_EQ(connecting.get(), std::nullopt);
    EXPECT_EQ(read_file(other_settings), "{\n  \"origin\": \"" + cell_address() + "\"\n}");
    ASSERT_EQ(held.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(held.get(), ok());
}

TEST_F(Connect, AMissingOrMistypedAddressRunsNothing) {
    start();
    providers(200, "[]");
    for (Json args : {Json::object(), Json{{"address", 5}}, Json{{"address", nullptr}}, Json{{"Address", "x"}}}) {
        auto reply = call("connect", args);
        EXPECT_EQ(reply["ok"], false) << args;
        EXPECT_TRUE(reply["error"].is_string()) << reply;
    }
    EXPECT_EQ(cell.count("GET", "/auth/providers"), 0u);
    EXPECT_TRUE(main->navigations().empty());
}

} // namespace
