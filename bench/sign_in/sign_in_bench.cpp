// From the browser's arrival at the loopback's /auth/complete to its answer, by which time the
// app has completed the sign-in at the cell, kept the session, set it in the main window, read
// it back and sent the window to the target; beside one plain round trip to the same fake cell.
// The fake shell stands in for the web view, so the figure is the app's own work plus the
// cell's; the engine's page load of the target comes on top (see the startup benchmark).
//
//   build/bin/sign_in_bench [--benchmark_repetitions=5]
#include "fake_cell.hpp"
#include "fake_shell.hpp"

#include <ks/base/async.hpp>
#include <ks/base/http_client.hpp>
#include <ks/base/http_server.hpp>
#include <ks/desktop/config/config.hpp>
#include <ks/desktop/desktop.hpp>
#include <ks/desktop/kept/kept.hpp>
#include <ks/desktop/router.hpp>
#include <ks/desktop/sign_in/loopback.hpp>

#include <benchmark/benchmark.h>

#include <map>
#include <mutex>

namespace {

ks::url::Url url(std::string_view text) {
    return *ks::url::Url::parse(text);
}

class MemoryStore final : public ks::desktop::kept::Store {
public:
    std::optional<std::string> read(const ks::url::Url& origin) override {
        std::lock_guard lock(mutex_);
        auto it = kept_.find(origin.href());
        return it == kept_.end() ? std::nullopt : std::optional(it->second);
    }
    void keep(const ks::url::Url& origin, const std::string& session) override {
        std::lock_guard lock(mutex_);
        kept_[origin.href()] = session;
    }
    void forget(const ks::url::Url& origin) override {
        std::lock_guard lock(mutex_);
        kept_.erase(origin.href());
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> kept_;
};

struct World {
    World() {
        app = ks::test::FakeApp::create();
        client = *ks::http::Client::create({std::string(ks::desktop::config::user_agent)});
        auto bound = ks::http::bind_loopback();
        port = bound->port();
        desktop = std::make_shared<ks::desktop::Desktop>(
            app, client, url(cell.origin()), "/nonexistent/settings.json", nullptr,
            ks::local::api::Endpoint{url("http://127.0.0.1:9/"), "t"}, std::make_shared<MemoryStore>(), port);
        if (!app->manage(desktop)) std::abort();
        ks::async::spawn(
            app->executor(),
            ks::desktop::sign_in::serve_loopback(std::move(*bound), ks::desktop::sign_in::loopback_router({app, port})),
            "loopback");
        app->run_on_main([&] {
            if (!app->build_window({.label = "main", .url = "kestrune://app/index.html"})) std::abort();
        });
    }

    // A flow at the cell and the waiting attempt for it; returns the browser's loopback URL.
    std::string waiting_attempt(std::uint64_t id) {
        ks::http::ClientRequest start;
        start.url = cell.server().url("/auth/login?loopback=" + std::to_string(port));
        auto answer = client->send_blocking(std::move(start));
        const std::string value = cell.sign_in_values().back();
        ks::http::ClientRequest authorize;
        authorize.url = std::string(*answer->header("Location"));
        auto to_loopback = client->send_blocking(std::move(authorize));
        desktop->sign_in.set({ks::desktop::Waiting{url(cell.origin()), url(cell.origin() + "auth/login"), value,
                                                   desktop->clock->now(), id},
                              id});
        return std::string(*to_loopback->header("Location"));
    }

    ks::test::FakeCell cell;
    std::shared_ptr<ks::test::FakeApp> app;
    std::shared_ptr<ks::http::Client> client;
    std::shared_ptr<ks::desktop::Desktop> desktop;
    std::uint16_t port = 0;
};

World& world() {
    static World w;
    return w;
}

void BM_LoopbackCompletion(benchmark::State& state) {
    auto& w = world();
    std::uint64_t id = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ks::http::ClientRequest arrival;
        arrival.url = w.waiting_attempt(++id);
        state.ResumeTiming();
        auto answer = w.client->send_blocking(std::move(arrival));
        if (!answer || answer->status != 200) state.SkipWithError("the sign-in did not complete");
    }
}
BENCHMARK(BM_LoopbackCompletion)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_CellRoundTrip(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        ks::http::ClientRequest me;
        me.url = w.cell.server().url("/api/me");
        auto answer = w.client->send_blocking(std::move(me));
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_CellRoundTrip)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
