// The GTK shell under Xvfb: the command bridge, its origin rules, new-window requests, the
// cookie store and the dialogs, against pages served by a test page server and a test HTTP
// server on 127.0.0.1.
//
// The shell runs on a GTK thread of its own here; the test bodies drive it from the gtest
// thread through the shell's interface.
#include "desktop_process.hpp"
#include "fake_http_server.hpp"
#include "poll.hpp"
#include "raw_http_server.hpp"

#include <ks/shell/async.hpp>
#include <ks/shell/gtk/app.hpp>

#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using ks::shell::AppHandle;
using ks::shell::ArgType;
using ks::shell::Cookie;
using nlohmann::json;

// Bound for the waits on a window whose web process already runs: a page's report, a task on the
// GTK thread, a window close, a dialog's answer or a download's finish.
constexpr auto page_wait = 20s;
// Bound for the first page of a new window, which waits for its web process to start and so takes
// far longer than page_wait on a loaded machine.
constexpr auto first_page_wait = 120s;
// How long TearDownTestSuite waits, after the app's quit, for the GTK thread to end before it
// fails and aborts.
constexpr auto quit_wait = 60s;

// The page side of the bridge, as the app page has it: a CustomEvent out, a reply event back.
constexpr const char* invoke_js = R"JS(
let nextId = 1;
const pending = new Map();
document.addEventListener("kestrune-reply", (e) => {
  const r = JSON.parse(e.detail);
  const p = pending.get(r.id);
  if (!p) return;
  pending.delete(r.id);
  r.ok ? p.resolve(r.value) : p.reject(r.error);
});
function invoke(command, args) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent("kestrune-invoke", { detail: JSON.stringify({ id, command, args }) }));
  });
}
// Settles with {ok, value|error}, or {silent: true} when nothing answers within 1.5 s.
function attempt(command, args) {
  return Promise.race([
    invoke(command, args).then((value) => ({ ok: true, value }), (error) => ({ ok: false, error })),
    new Promise((r) => setTimeout(() => r({ silent: true }), 1500)),
  ]);
}
function report(result) {
  location.href = "kestrune://app/report?" + encodeURIComponent(JSON.stringify(result));
}
function handlerVisible() {
  return !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestrune);
}
)JS";

// Turns each "%XX" into the byte with that hex value and copies every other character as it is;
// e.g. "%7B%22w%22%3A640%7D" becomes {"w":640}. A '%' with fewer than two characters after it is
// copied unchanged. '+' stays '+', which is enough because encodeURIComponent in report() writes a
// space as %20.
std::string percent_decode(const std::string& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size()) {
            out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// The page script goes after body_html so it can find the elements by id at once, and invoke_js
// goes in the head so invoke, attempt, report and handlerVisible exist before any body script
// runs.
std::string page(const std::string& body_script, const std::string& body_html = "") {
    return "<!doctype html><html><head><meta charset=utf-8><script>" + std::string(invoke_js) +
           "</script></head><body>" + body_html + "<script>" + body_script + "</script></body></html>";
}

// Pages of the test's own app origin, set per test; read on the GTK thread.
std::mutex pages_mutex;
// Maps a path such as "/bridge.html" to its HTML; set_page writes it on the gtest thread and serve
// reads it on the GTK thread, both under pages_mutex.
std::map<std::string, std::string> app_pages;

// Takes the part of the URL after app_origin and cuts it at the first '?' or '#', so
// "…/waiting.html?round=3" is looked up as "/waiting.html". "/data.json" always answers a fixed
// JSON body, a known path answers its HTML, anything else a 404 with an empty body. Every answer,
// the 404 included, carries an Access-Control-Allow-Origin equal to the asking window's origin.
ks::shell::PageResponse serve(const ks::shell::PageRequest& request) {
    std::string path = request.url.substr(std::string(ks::shell::app_origin).size());
    path = path.substr(0, path.find_first_of("?#"));
    ks::shell::PageResponse r;
    std::lock_guard lock(pages_mutex);
    if (path == "/data.json") {
        r.content_type = "application/json";
        std::string body = R"({"served":true})";
        r.body.assign(body.begin(), body.end());
    } else if (auto it = app_pages.find(path); it != app_pages.end()) {
        r.content_type = "text/html";
        r.body.assign(it->second.begin(), it->second.end());
    } else {
        r.status = 404;
        r.content_type = "text/plain";
    }
    r.headers.emplace_back("Access-Control-Allow-Origin", request.window_origin);
    return r;
}

// One shell serves every test in the suite: SetUpTestSuite builds and runs it on gtk_thread, the
// keeper window holds it open, each test's TearDown closes that test's windows, and
// TearDownTestSuite quits it and joins the thread.
class GuiShell : public ::testing::Test {
protected:
    // Starts the HTTP server, then a thread that builds the shell and runs its event loop until
    // quit; this thread waits up to page_wait for the Ready event, which hands over the app
    // handle, or for a null handle when the build fails.
    static void SetUpTestSuite() {
        http = new ks::test::FakeHttpServer();
        // Set once: with the handle on the Ready event, or with nullptr when the build fails, so
        // the gtest thread never waits on a build that cannot run.
        std::promise<AppHandle> ready;
        auto ready_future = ready.get_future();
        // A fresh promise, since a std::promise is set only once and a repeated run of the suite
        // would otherwise find it already satisfied.
        gtk_ended = {};
        gtk_thread = std::thread([&ready] {
            // Set once the thread's own objects are gone too, so a bounded wait covers all of it.
            gtk_ended.set_value_at_thread_exit();
            // Echo, later and refuse are the commands the bridge tests call; the page's other
            // calls name commands that do not exist or give wrong arguments.
            ks::shell::ShellConfig config;
            config.identifier = "org.kestrune.ShellTest";
            config.ephemeral_web_data = true;
            config.pages = serve;
            // Declaring "text" as a string lets the shell answer a call whose text is a number, or
            // missing, with a string error before the handler runs, which
            // AppPageCallsCommandsThroughTheBridge checks.
            config.commands.add(
                {"echo", {{"text", ArgType::String}}, [](ks::shell::Call call) { call.reply.ok(call.args["text"]); }});
            // The reply is copied into the posted task, so it outlives this handler and answers
            // from another thread; the page must still get "from a task".
            config.commands.add({"later", {}, [](ks::shell::Call call) {
                                     // Answered from a task on the runtime, not on the GTK thread.
                                     boost::asio::post(call.app->executor(),
                                                       [reply = call.reply] { reply.ok("from a task"); });
                                 }});
            // The failure value is a JSON object, and the page must receive it unchanged as the
            // rejection, null detail included.
            config.commands.add({"refuse", {}, [](ks::shell::Call call) {
                                     call.reply.fail(json{{"reason", "agent-off"}, {"detail", nullptr}});
                                 }});
            // Every other window is closed by TearDown, which skips this one by its label
            // "keeper"; NewWindowRequests also counts it among the two windows it expects.
            config.setup = [](const AppHandle& app) -> ks::shell::Result<void> {
                // A window that keeps the application running between the tests.
                auto w = app->build_window({.label = "keeper", .url = "about:blank", .title = "keeper"});
                // A failed window build fails setup; AFailedSetupWritesItsErrorAndEndsTheProcess
                // shows that such a failure ends the process with code 1.
                if (!w) return w.error();
                return {};
            };
            // The build can fail without a display, as NoDisplayFailsTheBuild shows; the failure
            // is recorded and the waiting gtest thread released with a null handle.
            auto built = ks::shell::gtk::build(std::move(config));
            if (!built) {
                ADD_FAILURE() << built.error().message();
                ready.set_value(nullptr);
                return;
            }
            // The handle is taken before run starts so the Ready callback can pass it to the gtest
            // thread.
            auto app = (*built)->handle();
            // run blocks on this thread until the event loop ends and its return becomes
            // exit_code; exit_seen is atomic because TearDownTestSuite reads it from the gtest
            // thread.
            exit_code = ks::shell::gtk::run(*built, [&ready, app](const AppHandle&, const ks::shell::RunEvent& e) {
                if (e.kind == ks::shell::RunEventKind::Ready) ready.set_value(app);
                if (e.kind == ks::shell::RunEventKind::Exit) exit_seen = true;
            });
        });
        ASSERT_EQ(ready_future.wait_for(page_wait), std::future_status::ready);
        app = ready_future.get();
        ASSERT_TRUE(app);
    }

    // Quits, waits at most quit_wait for the GTK thread to finish, then checks that the loop
    // reported its exit and returned 0. The HTTP server is deleted last, once the thread and its
    // windows are gone, so no page still loads from it.
    static void TearDownTestSuite() {
        if (app) app->quit();
        // The app ends within moments of its quit. One that does not fails here, saying how far
        // it got, instead of holding the test until its time limit; the abort leaves the stuck
        // thread in a core dump.
        if (gtk_thread.joinable() && gtk_ended.get_future().wait_for(quit_wait) != std::future_status::ready) {
            // exit_seen tells the two stuck cases apart: true means the run callback saw Exit, so
            // the loop ended and the thread hung while tearing down.
            ADD_FAILURE() << (exit_seen ? "the event loop ended, but the GTK thread did not"
                                        : "the event loop did not end")
                          << " within " << quit_wait.count() << " s of the app's quit";
            std::abort();
        }
        // Reached only once gtk_ended is ready, which set_value_at_thread_exit makes happen after
        // the thread's own objects are destroyed, so this join returns at once.
        if (gtk_thread.joinable()) gtk_thread.join();
        EXPECT_TRUE(exit_seen);
        EXPECT_EQ(exit_code, 0);
        // The handle is released on the gtest thread only after the GTK thread has ended.
        app.reset();
        delete http;
    }

    // Closes the test's windows and waits until they are gone: a window's close takes a turn of
    // the event loop of its own, and the next test, or the quit, must not meet it half closed.
    void TearDown() override {
        // Recomputed on each call, so the poll below sees windows disappear as their close
        // completes.
        const auto others = [] {
            auto labels = app->window_labels();
            std::erase(labels, "keeper");
            return labels;
        };
        for (const auto& label : others())
            if (auto window = app->window(label)) (void)window->close(); // a test may have closed it already
        // Polls every 10 ms for up to page_wait; a failure prints the labels still open.
        EXPECT_TRUE(ks::test::poll_until([&] { return others().empty(); }, page_wait, 10ms))
            << testing::PrintToString(others());
    }

    // Runs `f` on the GTK thread and waits for its value.
    template <class F>
    static auto on_gtk(F f) {
        // async_on_main runs f on the GTK thread and the future yields a result wrapping f's
        // value; the EXPECTs report a task that did not run instead of silently returning.
        auto done = ks::shell::async_on_main(*app, std::move(f), boost::asio::use_future);
        EXPECT_EQ(done.wait_for(page_wait), std::future_status::ready);
        auto r = done.get();
        EXPECT_TRUE(r);
        return *r;
    }

    // Opens a window whose page reports through a navigation to kestrune://app/report?...;
    // returns the reported JSON.
    struct PageOptions {
        // When set, receives after the report the URL of each new-window request in order, with "
        // (the person's)" appended when it came with a user gesture.
        std::vector<std::string>* new_windows = nullptr;
        std::string init_script;
        std::function<void()> on_loaded;                // on the GTK thread, after the first finished load
        std::vector<std::string>* page_loads = nullptr; // "started url" / "finished url"
        // Every navigation the handler was asked about (GTK thread; read after the report).
        std::shared_ptr<std::vector<ks::shell::NavigationRequest>> navigations;
    };

    // Shorter form used by the earlier tests: no load hook, no list of page loads and no list of
    // navigations.
    json run_page(const std::string& label, const std::string& url, bool bridge,
                  std::vector<std::string>* new_windows = nullptr, const std::string& init_script = "") {
        return run_page(label, url, bridge, PageOptions{new_windows, init_script, nullptr, nullptr, nullptr});
    }

    json run_page(const std::string& label, const std::string& url, bool bridge, PageOptions options) {
        auto* new_windows = options.new_windows;
        // Written on the GTK thread by every load event; copied out only when options.page_loads
        // asks for it.
        auto loads = std::make_shared<std::vector<std::string>>();
        // Only the first report sets this promise; a second set_value would throw.
        auto reported = std::make_shared<std::promise<json>>();
        auto future = reported->get_future();
        auto nav_urls = std::make_shared<std::vector<std::string>>();
        auto windows_asked = std::make_shared<std::vector<std::string>>();
        ks::shell::WindowSpec spec{.label = label, .url = url, .title = label};
        spec.command_bridge = bridge;
        spec.init_script = options.init_script;
        // The fired flag runs on_loaded once, at the first Finished, e.g.
        // ColourSchemePreferenceReachesThePageLive switches to the dark preference once its page
        // has loaded.
        spec.on_page_load = [loads, hook = options.on_loaded, fired = std::make_shared<bool>(false)](
                                const std::string& u, ks::shell::PageLoadPhase phase) {
            loads->push_back(std::string(ks::shell::page_load_phase_name(phase)) + " " + u);
            if (phase == ks::shell::PageLoadPhase::Finished && hook && !*fired) {
                *fired = true;
                hook();
            }
        };
        // Returning false cancels the report navigation so the page stays where it is; every other
        // URL is allowed. The done flag keeps a second report from setting the promise again.
        spec.on_navigation = [reported, navigations = options.navigations,
                              done = std::make_shared<bool>(false)](const ks::shell::NavigationRequest& request) {
            const std::string& u = request.url;
            if (navigations) navigations->push_back(request);
            const std::string prefix = "kestrune://app/report?";
            if (u.rfind(prefix, 0) == 0) {
                if (!*done) {
                    *done = true;
                    reported->set_value(json::parse(percent_decode(u.substr(prefix.size()))));
                }
                return false;
            }
            return true;
        };
        spec.on_new_window = [windows_asked](const ks::shell::NewWindowRequest& r) {
            windows_asked->push_back(r.url + (r.user_gesture ? " (the person's)" : ""));
        };
        // The spec is copied into the task because it is built on the GTK thread while this
        // function waits.
        bool built = on_gtk([spec] { return static_cast<bool>(app->build_window(spec)); });
        EXPECT_TRUE(built);
        // Returns null JSON, which callers catch with is_object() or a field comparison.
        if (future.wait_for(page_wait) != std::future_status::ready) {
            ADD_FAILURE() << "the page " << url << " did not report";
            return nullptr;
        }
        // Copied on the GTK thread, which writes these lists, so the gtest thread never reads them
        // while a callback appends.
        if (new_windows) *new_windows = on_gtk([windows_asked] { return *windows_asked; });
        if (options.page_loads) *options.page_loads = on_gtk([loads] { return *loads; });
        return future.get();
    }

    // Replaces the page under the lock; the next load of that path gets the new HTML.
    static void set_page(const std::string& path, std::string html) {
        std::lock_guard lock(pages_mutex);
        app_pages[path] = std::move(html);
    }

    // Null until the Ready event; every test reaches the shell through it.
    static inline AppHandle app;
    static inline std::thread gtk_thread;
    // Becomes ready only after the GTK thread and its thread-local objects are gone.
    static inline std::promise<void> gtk_ended;
    static inline ks::test::FakeHttpServer* http = nullptr;
    // Stays -1 unless run returns.
    static inline int exit_code = -1;
    // Set by the run callback on the GTK thread and read on the gtest thread.
    static inline std::atomic<bool> exit_seen = false;
};

// An app-origin page with the bridge on calls each command through attempt(), which settles within
// 1.5 s either way, and also checks the init script ran and the page can fetch the app's own JSON.
TEST_F(GuiShell, AppPageCallsCommandsThroughTheBridge) {
    set_page("/bridge.html", page(R"JS(
      (async () => {
        const r = {};
        r.echo = await attempt("echo", { text: "hi" });
        r.later = await attempt("later", {});
        r.refused = await attempt("refuse", {});
        r.unknown = await attempt("nope", {});
        r.wrongType = await attempt("echo", { text: 5 });
        r.missing = await attempt("echo", {});
        r.handlerVisible = handlerVisible();
        r.initScript = window.__KS_INIT__ === true;
        const res = await fetch("/data.json");
        r.contentType = res.headers.get("content-type");
        r.data = await res.json();
        report(r);
      })();
    )JS"));
    // The init script is given through the short run_page form and must have set its flag before
    // the page's script reads it.
    json r = run_page("bridge", "kestrune://app/bridge.html", true, nullptr, "window.__KS_INIT__ = true;");
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["echo"], (json{{"ok", true}, {"value", "hi"}}));
    EXPECT_EQ(r["later"], (json{{"ok", true}, {"value", "from a task"}}));
    EXPECT_EQ(r["refused"], (json{{"ok", false}, {"error", {{"reason", "agent-off"}, {"detail", nullptr}}}}));
    // Unknown command, wrong argument type and missing argument each reject with a string error,
    // unlike refuse, whose rejection is the handler's own object.
    for (const char* bad : {"unknown", "wrongType", "missing"}) {
        EXPECT_EQ(r[bad]["ok"], false) << bad;
        EXPECT_TRUE(r[bad]["error"].is_string()) << bad << ": " << r[bad].dump();
    }
    EXPECT_EQ(r["handlerVisible"], false); // the page's own world never sees the handler
    EXPECT_EQ(r["initScript"], true);
    // Served by serve's /data.json branch with its content type.
    EXPECT_EQ(r["contentType"], "application/json");
    EXPECT_EQ(r["data"], (json{{"served", true}}));
}

TEST_F(GuiShell, PagesOfAnotherOriginCannotCall) {
    http->on("GET", "/foreign.html", {200, {{"Content-Type", "text/html"}}, page(R"JS(
                (async () => report({ call: await attempt("echo", { text: "x" }), handlerVisible: handlerVisible() }))();
              )JS")});
    // The bridge is on, so only the page's origin keeps it from calling.
    json r = run_page("foreign", http->url("/foreign.html"), true);
    EXPECT_EQ(r["call"], (json{{"silent", true}}));
    EXPECT_EQ(r["handlerVisible"], false);
}

// An app-origin frame and a foreign frame inside an app page both stay silent, see no handler and
// miss the init script; each frame posts its result to the parent, which reports once both have
// arrived.
TEST_F(GuiShell, FramesInsideTheAppPageCannotCall) {
    const std::string frame_script = R"JS(
      (async () => parent.postMessage(JSON.stringify({ call: await attempt("echo", { text: "f" }),
                                                        handlerVisible: handlerVisible(),
                                                        initScript: window.__KS_INIT__ === true }), "*"))();
    )JS";
    set_page("/frame.html", page(frame_script));
    http->on("GET", "/foreign-frame.html", {200, {{"Content-Type", "text/html"}}, page(frame_script)});
    // The parent reports only when its second message comes, so a frame whose message is lost
    // makes run_page time out.
    set_page("/frames.html", page(R"JS(
               const got = [];
               window.addEventListener("message", (e) => {
                 got.push(JSON.parse(e.data));
                 if (got.length === 2) report({ frames: got, top: handlerVisible() });
               });
             )JS",
                                  "<iframe src=\"kestrune://app/frame.html\"></iframe><iframe src=\"" +
                                      http->url("/foreign-frame.html") + "\"></iframe>"));
    // The init script is given so the frames can show it ran in the main frame only.
    json r = run_page("frames", "kestrune://app/frames.html", true, nullptr, "window.__KS_INIT__ = true;");
    ASSERT_EQ(r["frames"].size(), 2u) << r.dump();
    for (const auto& f : r["frames"]) {
        EXPECT_EQ(f["call"], (json{{"silent", true}})) << f.dump();
        EXPECT_EQ(f["handlerVisible"], false);
        EXPECT_EQ(f["initScript"], false); // the init script runs in the main frame only
    }
    EXPECT_EQ(r["top"], false);
}

// With command_bridge off, even the app's own page gets silence.
TEST_F(GuiShell, AWindowWithoutTheBridgeCannotCall) {
    set_page("/agent.html", page(R"JS((async () => report({ call: await attempt("echo", { text: "a" }) }))();)JS"));
    json r = run_page("agent", "kestrune://app/agent.html", false);
    EXPECT_EQ(r["call"], (json{{"silent", true}}));
}

// A menu with one Quit item gives the application window a menu bar, and the page, reading
// innerWidth and innerHeight 500 ms after it loads, must still see exactly the 640×480 given as
// inner_size.
TEST_F(GuiShell, InnerSizeIsThePageArea) {
    // The menu bar of the application window must not eat into the page's area.
    on_gtk([] {
        ks::shell::Submenu sub{.title = "Kestrune"};
        sub.entries.emplace_back(ks::shell::QuitItem{});
        return static_cast<bool>(app->set_menu(ks::shell::Menu{{sub}}));
    });
    set_page("/size2.html", page("setTimeout(() => report({ w: innerWidth, h: innerHeight }), 500);"));
    ks::shell::WindowSpec spec{
        .label = "sized", .url = "kestrune://app/size2.html", .title = "sized", .inner_size = {640, 480}};
    auto reported = std::make_shared<std::promise<json>>();
    // Same report handling as run_page: the first report settles the promise, and every report
    // navigation is cancelled.
    spec.on_navigation = [reported, done = std::make_shared<bool>(false)](const ks::shell::NavigationRequest& request) {
        const std::string& u = request.url;
        const std::string prefix = "kestrune://app/report?";
        if (u.rfind(prefix, 0) != 0) return true;
        if (!*done) {
            *done = true;
            reported->set_value(json::parse(percent_decode(u.substr(prefix.size()))));
        }
        return false;
    };
    on_gtk([spec] { return static_cast<bool>(app->build_window(spec)); });
    auto future = reported->get_future();
    ASSERT_EQ(future.wait_for(page_wait), std::future_status::ready);
    EXPECT_EQ(future.get(), (json{{"w", 640}, {"h", 480}}));
}

// A scripted window.open and a scripted click on a target=_blank link both reach on_new_window in
// that order, without the gesture mark, while window.open returns null, no window label is added
// and only two toplevels, keeper and popup, are visible.
TEST_F(GuiShell, NewWindowRequestsReachTheHandlerAndOpenNothing) {
    set_page("/popup.html", page(R"JS(
      const opened = window.open("https://example.invalid/opened");
      document.getElementById("blank").click();
      setTimeout(() => report({ opened: opened === null }), 800);
    )JS",
                                 "<a id=blank target=_blank href=\"https://example.invalid/blank\">x</a>"));
    std::vector<std::string> asked;
    json r = run_page("popup", "kestrune://app/popup.html", true, &asked);
    EXPECT_EQ(r["opened"], true);
    EXPECT_EQ(asked, (std::vector<std::string>{"https://example.invalid/opened", "https://example.invalid/blank"}));
    auto labels = app->window_labels();
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"keeper", "popup"}));
    // Counts visible toplevels on the GTK thread; g_list_free frees the list only, not the windows
    // in it.
    int toplevels = on_gtk([] {
        GList* list = gtk_window_list_toplevels();
        int n = 0;
        for (GList* l = list; l; l = l->next)
            if (gtk_widget_get_visible(GTK_WIDGET(l->data))) ++n;
        g_list_free(list);
        return n;
    });
    EXPECT_EQ(toplevels, 2);
}

// The person's presses in the web view reach the handler once each, with what was pressed: a
// click, a key the page takes (Tab) and one it leaves alone (a letter, which the engine passes
// back through the window), and the keys that activate a control. What the page's scripts do
// themselves is no press.
TEST_F(GuiShell, EachPressOfTheViewReachesTheHandlerOnce) {
    // Every 100 ms the page clicks its own button and dispatches a keydown of 'a'; none of these
    // may count as a press. The 2000 px paragraph makes the point 200,300 lie inside the page.
    http->on("GET", "/press.html",
             {200,
              {{"Content-Type", "text/html"}},
              page("setInterval(() => { document.getElementById('b').click(); document.body.dispatchEvent("
                   "new KeyboardEvent('keydown', {key: 'a'})); }, 100);",
                   "<button id=b>b</button><p style=\"height:2000px\">text</p>")});
    // Written by on_press on the GTK thread and read by the gtest thread, hence the mutex.
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> presses;
        std::size_t size() {
            std::lock_guard lock(mutex);
            return presses.size();
        }
    };
    auto seen = std::make_shared<Seen>();
    auto loaded = std::make_shared<std::promise<void>>();
    ks::shell::WindowSpec spec{.label = "presses", .url = http->url("/press.html"), .title = "presses"};
    spec.on_press = [seen](const ks::shell::Press& press) {
        std::lock_guard lock(seen->mutex);
        seen->presses.push_back(press.kind == ks::shell::Press::Kind::Button ? "button" : "key " + press.key);
    };
    // Sets the promise on the first Finished only; the next line records that a Finished was seen,
    // after the check.
    spec.on_page_load = [loaded, once = std::make_shared<bool>(false)](const std::string&,
                                                                       ks::shell::PageLoadPhase phase) {
        if (phase == ks::shell::PageLoadPhase::Finished && !*once) loaded->set_value();
        *once = *once || phase == ks::shell::PageLoadPhase::Finished;
    };
    on_gtk([spec] { return static_cast<bool>(app->build_window(spec)); });
    ASSERT_EQ(loaded->get_future().wait_for(page_wait), std::future_status::ready);
    // Finds the X window by its exact title; the first match is taken.
    const auto window = ks::test::shell_output("xdotool search --name '^presses$' | head -n 1");
    ASSERT_FALSE(window.empty());
    // About five rounds of the page's own clicks and keys pass before this check.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(seen->size(), 0u) << "the page's own clicks and keys are no presses";

    // The window is raised and focused, waiting for the focus, so the keys below go to this view.
    ks::test::shell_output("xdotool windowraise " + window + " windowfocus --sync " + window);
    // Each xdotool act and the one press it must add: a click, Tab the page takes, a letter it
    // leaves alone, and the keys that activate a control.
    const std::pair<std::string, std::string> acts[] = {
        {"mousemove --window " + window + " 200 300 click 1", "button"},
        {"key Tab", "key Tab"},
        {"key a", "key a"},
        {"key Return", "key Return"},
        {"key space", "key space"},
        {"key KP_Enter", "key KP_Enter"},
    };
    std::vector<std::string> expected;
    for (const auto& [act, press] : acts) {
        ks::test::shell_output("xdotool " + act);
        expected.push_back(press);
        // Waits up to 100 × 20 ms = 2 s for the new press, then 500 ms more so a duplicate would
        // show up, and compares the whole list, so each act adds exactly one entry.
        for (int i = 0; i < 100 && seen->size() < expected.size(); ++i) std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(500ms);
        std::lock_guard lock(seen->mutex);
        EXPECT_EQ(seen->presses, expected) << act;
    }
}

// Cookies set through the store come back for matching URLs with their attributes, a secure one is
// withheld from plain http, a deleted one is gone, and a read after the window closed fails with
// "the window is gone".
TEST_F(GuiShell, CookiesRoundTripThroughTheStore) {
    // about:blank is enough: the cookie calls work on the window's store without any page.
    auto window = on_gtk([] { return *app->build_window({.label = "cookies", .url = "about:blank"}); });
    // Waits at most page_wait, then takes the value.
    auto wait = [](auto future) {
        EXPECT_EQ(future.wait_for(page_wait), std::future_status::ready);
        return future.get();
    };
    // Without max_age this cookie must come back as session-only; the __Host- name goes with
    // secure and path "/".
    Cookie session{.name = "__Host-ks_session",
                   .value = "s1",
                   .domain = "cell.example",
                   .path = "/",
                   .secure = true,
                   .http_only = true,
                   .same_site = ks::shell::SameSite::Lax};
    // With max_age one hour its expiry must read back as a time more than 50 minutes ahead, which
    // leaves slack for the test's own run time.
    Cookie lasting{
        .name = "ks_keep", .value = "k1", .domain = "cell.example", .path = "/", .max_age = std::chrono::hours(1)};
    Cookie elsewhere{.name = "other", .value = "o", .domain = "other.example", .path = "/"};
    for (const auto& c : {session, lasting, elsewhere}) {
        auto set = wait(ks::shell::async_set_cookie(window, c, boost::asio::use_future));
        EXPECT_TRUE(set) << c.name << ": " << (set ? "" : set.error().message());
    }

    auto read = wait(ks::shell::async_cookies(window, "https://cell.example/", boost::asio::use_future));
    ASSERT_TRUE(read);
    std::map<std::string, Cookie> by_name;
    for (const auto& c : *read) by_name[c.name] = c;
    ASSERT_EQ(by_name.size(), 2u);
    const Cookie& s = by_name["__Host-ks_session"];
    EXPECT_EQ(s.value, "s1");
    EXPECT_EQ(s.secure, true);
    EXPECT_EQ(s.http_only, true);
    EXPECT_EQ(s.same_site, ks::shell::SameSite::Lax);
    EXPECT_TRUE(std::holds_alternative<ks::shell::SessionOnly>(*s.expires));
    ASSERT_TRUE(by_name["ks_keep"].expires);
    auto* at = std::get_if<std::chrono::sys_seconds>(&*by_name["ks_keep"].expires);
    ASSERT_NE(at, nullptr);
    EXPECT_GT(*at, std::chrono::system_clock::now() + 50min);

    // A secure cookie is not given to plain http.
    auto plain = wait(ks::shell::async_cookies(window, "http://cell.example/", boost::asio::use_future));
    ASSERT_TRUE(plain);
    // Only the session cookie is secure, so it alone is checked for absence.
    for (const auto& c : *plain) EXPECT_NE(c.name, "__Host-ks_session");

    // Deletes by the cookie as read back; after that only ks_keep remains for the https URL.
    auto deleted = wait(ks::shell::async_delete_cookie(window, s, boost::asio::use_future));
    EXPECT_TRUE(deleted);
    auto after = wait(ks::shell::async_cookies(window, "https://cell.example/", boost::asio::use_future));
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ(after->front().name, "ks_keep");

    ASSERT_TRUE(window->close());
    auto gone = wait(ks::shell::async_cookies(window, "https://cell.example/", boost::asio::use_future));
    // The close is queued ahead of the read, so the read finds the window gone or answers; it
    // never hangs. A read made after the window is known closed fails at once.
    (void)gone;
    // A no-op round trip through the GTK thread, so the close queued before it has been handled
    // when the next read is made.
    on_gtk([] { return 0; });
    auto late = wait(ks::shell::async_cookies(window, "https://cell.example/", boost::asio::use_future));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "the window is gone");
}

// A 302 from /moved starts a load under its own URL, and its target, /landing.html, reports both
// its start and its finish.
TEST_F(GuiShell, PageLoadsAreReportedAlsoForARedirectTarget) {
    http->on("GET", "/moved", {302, {{"Location", http->url("/landing.html")}}, ""});
    http->on("GET", "/landing.html",
             {200, {{"Content-Type", "text/html"}}, page("setTimeout(() => report({}), 300);")});
    std::vector<std::string> loads;
    json r = run_page("loads", http->url("/moved"), false, PageOptions{.page_loads = &loads});
    ASSERT_TRUE(r.is_object());
    auto has = [&](const std::string& line) { return std::find(loads.begin(), loads.end(), line) != loads.end(); };
    EXPECT_TRUE(has("started " + http->url("/moved"))) << testing::PrintToString(loads);
    EXPECT_TRUE(has("started " + http->url("/landing.html"))) << testing::PrintToString(loads);
    EXPECT_TRUE(has("finished " + http->url("/landing.html"))) << testing::PrintToString(loads);
}

// Loads that the page starts itself (a script, a form, a link) are reported with their own URL
// when they start, across origins (another port, localhost against 127.0.0.1); a frame's
// navigation reaches the navigation handler as no act of the person's.
TEST_F(GuiShell, PageLoadsCarryTheUrlOfTheLoadTheyReport) {
    ks::test::FakeHttpServer other;
    const std::string first = http->url("/hop.html");
    const std::string second = "http://localhost:" + std::to_string(other.port()) + "/two.html";
    // The form submits by GET, so its load is the action URL with "?q=v" appended.
    const std::string third = other.url("/three.html") + "?q=v";
    const std::string fourth = "http://localhost:" + std::to_string(http->port()) + "/four.html";
    const auto html = [](const std::string& body) {
        return ks::test::Reply{200, {{"Content-Type", "text/html"}}, body};
    };
    // The mailto iframe's navigation is asked of the navigation handler but starts no load; it
    // must carry no user gesture and not be marked as the main frame.
    http->on("GET", "/hop.html",
             html(page("setTimeout(() => { location.href = '" + second + "'; }, 300);",
                       "<iframe src=\"mailto:frame@cell.example\"></iframe>")));
    other.on("GET", "/two.html",
             html(page("setTimeout(() => document.getElementById('f').submit(), 300);",
                       "<form id=f action=\"" + other.url("/three.html") + "\"><input name=q value=v></form>")));
    other.on("GET", "/three.html",
             html(page("setTimeout(() => document.getElementById('a').click(), 300);",
                       "<a id=a href=\"" + fourth + "\">on</a>")));
    http->on("GET", "/four.html", html(page("setTimeout(() => report({}), 300);")));

    std::vector<std::string> loads;
    auto navigations = std::make_shared<std::vector<ks::shell::NavigationRequest>>();
    json r = run_page("hops", first, false, PageOptions{.page_loads = &loads, .navigations = navigations});
    ASSERT_TRUE(r.is_object());
    std::vector<std::string> started;
    for (const auto& line : loads)
        if (line.rfind("started ", 0) == 0) started.push_back(line.substr(8));
    // Exactly the four page URLs in order: the script hop, the form, the link and the landing
    // page; the mailto frame adds no start.
    EXPECT_EQ(started, (std::vector<std::string>{first, second, third, fourth})) << testing::PrintToString(loads);

    auto asked = on_gtk([navigations] { return *navigations; });
    auto frame =
        std::find_if(asked.begin(), asked.end(), [](const auto& n) { return n.url == "mailto:frame@cell.example"; });
    ASSERT_NE(frame, asked.end());
    EXPECT_FALSE(frame->user_gesture);
    // Accepts false or an unknown main_frame, anything but a definite main frame.
    EXPECT_NE(frame->main_frame, std::optional<bool>(true));
    // Every navigation here, the scripted link click included, is no act of the person's.
    for (const auto& n : asked) EXPECT_FALSE(n.user_gesture) << n.url;
}

// A load that another navigation interrupts did not finish: only the load that replaced it
// reports its finish, with its own URL, once its page has loaded.
TEST_F(GuiShell, AnInterruptedLoadReportsNoFinish) {
    // The image holds /busy.html's load open for 4 s, and /next.html answers only after 1.5 s.
    http->on("GET", "/busy.html",
             {200, {{"Content-Type", "text/html"}}, page("", "<img src=\"/slow.png\"><p>busy</p>")});
    http->on("GET", "/slow.png", {200, {{"Content-Type", "image/png"}}, "", 4s});
    http->on("GET", "/next.html", {200, {{"Content-Type", "text/html"}}, page(""), 1500ms});
    const std::string busy = http->url("/busy.html");
    const std::string next = http->url("/next.html");

    auto loads = std::make_shared<std::vector<std::string>>();
    // Start time against which both the image request and the next page's finish are measured.
    const auto started = std::chrono::steady_clock::now();
    auto finished_next = std::make_shared<std::promise<std::chrono::milliseconds>>();
    ks::shell::WindowSpec spec{.label = "interrupted", .url = busy, .title = "interrupted"};
    // Settles the promise the first time a finish of /next.html is seen; the count check keeps a
    // second such finish from setting it again.
    spec.on_page_load = [loads, next, started, finished_next](const std::string& u, ks::shell::PageLoadPhase phase) {
        loads->push_back(std::string(ks::shell::page_load_phase_name(phase)) + " " + u);
        if (phase == ks::shell::PageLoadPhase::Finished && u == next && loads->back() == "finished " + next &&
            std::count(loads->begin(), loads->end(), "finished " + next) == 1)
            finished_next->set_value(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
    };
    auto window = on_gtk([spec] { return *app->build_window(spec); });
    // The page shows and waits for its image: its load goes on until the next one replaces it.
    // The first page of a new window waits for its web process, which a busy machine starts late.
    ASSERT_TRUE(ks::test::poll_until([&] { return http->count("GET", "/slow.png") > 0; }, first_page_wait, 20ms));
    ASSERT_EQ(http->count("GET", "/slow.png"), 1u);
    // The finish must come at least 1.5 s after this, proving it is the delayed /next.html and no
    // early finish of the busy page.
    const auto asked =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(window->navigate(next));
    auto finish = finished_next->get_future();
    ASSERT_EQ(finish.wait_for(page_wait), std::future_status::ready)
        << testing::PrintToString(on_gtk([loads] { return *loads; }));
    // The next page answers 1.5 s after it was asked for.
    EXPECT_GE(finish.get(), asked + 1500ms);
    // 500 ms more, so a late finish of the busy page would be in the list compared below.
    std::this_thread::sleep_for(500ms);
    // The page that never finished still showed: its commit is reported.
    EXPECT_EQ(on_gtk([loads] { return *loads; }),
              (std::vector<std::string>{"started " + busy, "committed " + busy, "started " + next, "committed " + next,
                                        "finished " + next}));
}

// A page that goes on to its next page while a frame of it still loads (a ticker that streams,
// a frame whose server never answers): the engine ends its load as if it finished, but the
// window left it, so only its commit is reported. A page whose frames load, by redirects or not,
// or go nowhere, or that moves within itself as it loads, finishes.
TEST_F(GuiShell, APageLeftWhileAFrameStillLoadsReportsNoFinish) {
    // A raw server whose answer keeps streaming, so a frame loading from it never finishes.
    ks::test::RawHttpServer ticker("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<p>ticker</p>",
                                   ks::test::RawHttpServer::Stream{64, 200ms});
    // A raw server that holds the connection without answering, so its frame never finishes
    // either.
    ks::test::RawHttpServer silent("", ks::test::RawHttpServer::After::Hold);
    const auto html = [](const std::string& body) {
        return ks::test::Reply{200, {{"Content-Type", "text/html"}}, page("", body)};
    };
    // Leaves for /left/next.html one second after the script runs, while such a frame still loads.
    const std::string goes_on = "<script>setTimeout(() => { location.href = '/left/next.html'; }, 1000);</script>";
    // Adds a frame 300 ms after the page's load event; that later load must produce no further
    // report.
    const std::string later_frame = "<script>addEventListener('load', () => setTimeout(() => {"
                                    " const f = document.createElement('iframe'); f.src = '/left/frame.html?late';"
                                    " document.body.appendChild(f); }, 300));</script>";
    http->on("GET", "/left/ticker.html", html("<iframe src=\"" + ticker.url("/live") + "\"></iframe>" + goes_on));
    http->on("GET", "/left/silent.html", html("<iframe src=\"" + silent.url("/live") + "\"></iframe>" + goes_on));
    http->on("GET", "/left/frames.html", html("<iframe src=\"/left/frame.html#top\"></iframe>" + later_frame));
    // A hash change while loading, an empty iframe, a srcdoc iframe and an image whose source is
    // HTML: each must still let the page finish once.
    http->on("GET", "/left/moves.html",
             html("<script>location.hash = 'home';</script><iframe></iframe><iframe srcdoc=\"<p>s</p>\"></iframe>"
                  "<img src=\"/left/frame.html\">"));
    // Frames whose address answers a redirect, as widgets and session checks do.
    http->on("GET", "/left/redirects.html", html("<iframe src=\"/left/hop\"></iframe>"));
    http->on("GET", "/left/redirects-twice.html", html("<iframe src=\"/left/hop-twice\"></iframe>"));
    http->on("GET", "/left/object.html", html("<object type=\"text/html\" data=\"/left/hop\"></object>"));
    // A frame that moves within itself: its navigation starts nothing the window hears of.
    http->on("GET", "/left/frame-moves.html", html("<iframe src=\"/left/anchored.html\"></iframe>"));
    http->on("GET", "/left/anchored.html", html("<p id=part>part</p><script>location.hash = 'part';</script>"));
    // /left/hop redirects once to the frame page; /left/hop-twice goes through /left/hop, so two
    // redirects.
    http->on("GET", "/left/hop", {302, {{"Location", "/left/frame.html?widget"}}, ""});
    http->on("GET", "/left/hop-twice", {302, {{"Location", "/left/hop"}}, ""});
    http->on("GET", "/left/frame.html", html("<p>frame</p>"));
    http->on("GET", "/left/next.html", html("<p>next</p>"));
    const std::string next = http->url("/left/next.html");
    struct Case {
        const char* path;
        // Selects the expected list: the leaving pages finish only as /left/next.html.
        bool leaves; // the page goes on to the next one while its frame still loads
    };
    const Case cases[] = {
        {"/left/ticker.html", true},  {"/left/silent.html", true},       {"/left/frames.html", false},
        {"/left/moves.html", false},  {"/left/redirects.html", false},   {"/left/redirects-twice.html", false},
        {"/left/object.html", false}, {"/left/frame-moves.html", false},
    };
    // Each case opens its own window, labelled e.g. "left/left/ticker.html", which TearDown
    // closes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string first = http->url(c.path);
        auto loads = std::make_shared<std::vector<std::string>>();
        ks::shell::WindowSpec spec{.label = std::string("left") + c.path, .url = first, .title = "left"};
        spec.on_page_load = [loads](const std::string& u, ks::shell::PageLoadPhase phase) {
            loads->push_back(std::string(ks::shell::page_load_phase_name(phase)) + " " + u);
        };
        on_gtk([spec] { return static_cast<bool>(app->build_window(spec)); });
        // The line that ends a case: e.g. for the ticker "finished " + next, for /left/frames.html
        // "finished " + its own URL.
        const std::string last = "finished " + (c.leaves ? next : first);
        const auto seen = [&] {
            return on_gtk([loads, last] { return std::find(loads->begin(), loads->end(), last) != loads->end(); });
        };
        // Polled every 20 ms, each check a task on the GTK thread; first_page_wait because each
        // case starts a new window.
        ASSERT_TRUE(ks::test::poll_until(seen, first_page_wait, 20ms))
            << testing::PrintToString(on_gtk([loads] { return *loads; }));
        std::this_thread::sleep_for(1s); // a late frame, a report that should not come
        // e.g. for the ticker: started and committed /left/ticker.html, then started, committed
        // and finished /left/next.html, with no finish for the page it left.
        const std::vector<std::string> expected =
            c.leaves ? std::vector<std::string>{"started " + first, "committed " + first, "started " + next,
                                                "committed " + next, "finished " + next}
                     : std::vector<std::string>{"started " + first, "committed " + first, "finished " + first};
        EXPECT_EQ(on_gtk([loads] { return *loads; }), expected);
    }
}

// Whether each commit and each finish carries the URL of the start reported last, and comes
// once after it, the commit before the finish: the first report out of place.
std::string finishes_out_of_place(const std::vector<std::string>& loads) {
    // Tracks only the start seen last: a commit must name it and come before any finish of it, and
    // a finish must name it and come once; a finish without a commit is accepted. E.g. started A,
    // committed A, started B, finished A returns "finished A". A line before any start is out of
    // place too; "" means every line fitted.
    std::optional<std::string> started;
    bool committed = false;
    bool finished = false;
    for (const auto& line : loads) {
        if (line.rfind("started ", 0) == 0) {
            started = line.substr(8);
            committed = finished = false;
        } else if (started && !committed && !finished && line == "committed " + *started) {
            committed = true;
        } else if (started && !finished && line == "finished " + *started) {
            finished = true;
        } else {
            return line;
        }
    }
    return "";
}

// The app's own page is asked for and, soon after, a page of a web site, as the sign-in's
// waiting view and its completion ask for them: each finish belongs to the load that started,
// whatever the delay between the two, and each start is reported before the site answers (the
// engine may announce the site's page before it reports the end of the app's).
TEST_F(GuiShell, EachFinishCarriesTheUrlOfItsOwnLoad) {
    // Written by on_page_load on the GTK thread and read by the server's handler on its own
    // thread, hence the mutex.
    struct Starts {
        std::mutex mutex;
        std::set<std::string> urls;
        std::vector<std::string> late; // pages whose start was not reported before the answer
    };
    auto starts = std::make_shared<Starts>();
    set_page("/waiting.html", page("", "<p>waiting</p>"));
    http->on("GET", "/home.html", {200, {{"Content-Type", "text/html"}}, page("", "<p>home</p>")});
    // Before answering, the handler waits up to 100 × 20 ms = 2 s for the start of its exact URL
    // to be reported; a URL whose start was not reported by then is recorded as late, but answered
    // all the same.
    http->on("GET", "/projects/7", [starts](const ks::http::Request& request) {
        // Rebuilds the URL the window asked for, e.g. the query "round=4" gives
        // http->url("/projects/7") + "?round=4".
        const std::string url = http->url("/projects/7") + "?" + request.query;
        const auto reported = [&] {
            std::lock_guard lock(starts->mutex);
            return starts->urls.count(url) > 0;
        };
        for (int i = 0; i < 100 && !reported(); ++i) std::this_thread::sleep_for(20ms);
        if (!reported()) {
            std::lock_guard lock(starts->mutex);
            starts->late.push_back(url);
        }
        return ks::test::Reply{200, {{"Content-Type", "text/html"}}, page("", "<p>project</p>")};
    });

    auto loads = std::make_shared<std::vector<std::string>>();
    ks::shell::WindowSpec spec{.label = "own-finish", .url = http->url("/home.html"), .title = "own-finish"};
    // Every start is both logged and recorded under the lock for the server's handler.
    spec.on_page_load = [loads, starts](const std::string& u, ks::shell::PageLoadPhase phase) {
        loads->push_back(std::string(ks::shell::page_load_phase_name(phase)) + " " + u);
        std::lock_guard lock(starts->mutex);
        if (phase == ks::shell::PageLoadPhase::Started) starts->urls.insert(u);
    };
    // Reads the log on the GTK thread, which writes it.
    const auto seen = [loads](const std::string& line) {
        return on_gtk([loads, line] { return std::find(loads->begin(), loads->end(), line) != loads->end(); });
    };
    const auto wait_for = [&](const std::string& line) {
        // Up to 1000 × 20 ms = 20 s, plus the time of each check's round trip.
        for (int i = 0; i < 1000 && !seen(line); ++i) std::this_thread::sleep_for(20ms);
        return seen(line);
    };
    auto window = on_gtk([spec] { return *app->build_window(spec); });
    ASSERT_TRUE(wait_for("finished " + http->url("/home.html")));
    int round = 0;
    // Seven delays, three rounds each: 21 rounds whose numbers make every URL distinct, so each
    // finish can be matched to its own start.
    for (const auto delay : {0ms, 2ms, 5ms, 10ms, 20ms, 40ms, 80ms}) {
        for (int again = 0; again < 3; ++again) {
            const std::string project = http->url("/projects/7") + "?round=" + std::to_string(++round);
            // serve drops the query, so each round's waiting page is the same HTML under a new
            // URL.
            ASSERT_TRUE(window->navigate("kestrune://app/waiting.html?round=" + std::to_string(round)));
            std::this_thread::sleep_for(delay);
            ASSERT_TRUE(window->navigate(project));
            ASSERT_TRUE(wait_for("finished " + project)) << testing::PrintToString(on_gtk([loads] { return *loads; }));
        }
    }
    const auto all = on_gtk([loads] { return *loads; });
    // One check over the log of all 21 rounds, after the home page's own load.
    EXPECT_EQ(finishes_out_of_place(all), "") << testing::PrintToString(all);
    std::lock_guard lock(starts->mutex);
    EXPECT_EQ(starts->late, std::vector<std::string>{}) << testing::PrintToString(all);
}

// A link whose page answers with a redirect that the navigation handler refuses: the load ends
// there, and no finish is reported for the refused page.
TEST_F(GuiShell, ALoadWhoseRedirectIsRefusedReportsNoFinish) {
    // The redirect goes to a sign-in URL that the navigation handler refuses.
    http->on("GET", "/go", {302, {{"Location", http->url("/auth/login?returnTo=%2Fgo")}}, ""});
    http->on("GET", "/links.html",
             {200,
              {{"Content-Type", "text/html"}},
              page("setTimeout(() => document.getElementById('a').click(), 300);", "<a id=a href=\"/go\">go</a>")});

    auto loads = std::make_shared<std::vector<std::string>>();
    auto refused = std::make_shared<std::promise<void>>();
    ks::shell::WindowSpec spec{.label = "refused", .url = http->url("/links.html"), .title = "refused"};
    spec.on_page_load = [loads](const std::string& u, ks::shell::PageLoadPhase phase) {
        loads->push_back(std::string(ks::shell::page_load_phase_name(phase)) + " " + u);
    };
    // Refuses any URL containing /auth/login and allows the rest; the once flag sets the promise
    // only for the first refusal.
    spec.on_navigation = [refused, once = std::make_shared<bool>(false)](const ks::shell::NavigationRequest& r) {
        if (r.url.find("/auth/login") == std::string::npos) return true;
        if (!*once) refused->set_value();
        *once = true;
        return false;
    };
    on_gtk([spec] { return static_cast<bool>(app->build_window(spec)); });
    ASSERT_EQ(refused->get_future().wait_for(page_wait), std::future_status::ready);
    // Leaves time for a finish that must not come.
    std::this_thread::sleep_for(1500ms);
    const auto all = on_gtk([loads] { return *loads; });
    // The links page loads fully; the link's load is reported started under /go and then nothing
    // more, neither a commit nor a finish.
    EXPECT_EQ(all,
              (std::vector<std::string>{"started " + http->url("/links.html"), "committed " + http->url("/links.html"),
                                        "finished " + http->url("/links.html"), "started " + http->url("/go")}));
}

// The page records the dark preference at load and reports when a change event arrives; the
// preference is switched off before the window opens and switched on from the on_loaded hook.
TEST_F(GuiShell, ColourSchemePreferenceReachesThePageLive) {
    set_page("/scheme.html", page(R"JS(
      const query = matchMedia("(prefers-color-scheme: dark)");
      const initial = query.matches;
      query.addEventListener("change", () => report({ initial, after: query.matches }));
    )JS"));
    on_gtk([] {
        // GTK settings are set on the GTK thread; the preference is switched off again at the end
        // so later tests run with the light scheme.
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
        return 0;
    });
    json r = run_page("scheme", "kestrune://app/scheme.html", false, PageOptions{.on_loaded = [] {
                          g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
                      }});
    EXPECT_EQ(r, (json{{"initial", false}, {"after", true}}));
    on_gtk([] {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
        return 0;
    });
}

// One folder per process id, emptied first, so the file count at the end sees only this run's
// downloads.
TEST_F(GuiShell, DownloadsGoWhereTheHandlerSays) {
    auto folder = std::filesystem::temp_directory_path() / ("ks-shell-dl-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // This attachment names its file; the next one does not, and the handler refuses it anyway.
    http->on(
        "GET", "/report.pdf",
        {200,
         {{"Content-Type", "application/octet-stream"}, {"Content-Disposition", "attachment; filename=\"report.pdf\""}},
         "PDFDATA"});
    http->on("GET", "/refused.bin",
             {200, {{"Content-Type", "application/octet-stream"}, {"Content-Disposition", "attachment"}}, "NO"});
    http->on("GET", "/start.html", {200, {{"Content-Type", "text/html"}}, page("")});

    auto events = std::make_shared<std::vector<ks::shell::DownloadEvent>>();
    auto finished = std::make_shared<std::promise<void>>();
    ks::shell::WindowSpec spec{.label = "downloads", .url = http->url("/start.html"), .title = "downloads"};
    // Called when a download is requested and when one finishes. Returning false refuses it;
    // changing destination moves it, e.g. ".../report.pdf" becomes folder/"copy-report.pdf". A
    // finish settles the promise.
    spec.on_download = [events, finished, folder](ks::shell::DownloadEvent& e) {
        events->push_back(e);
        if (e.kind == ks::shell::DownloadEvent::Kind::Finished) {
            finished->set_value();
            return true;
        }
        // Refused by its URL; no finished event follows.
        if (e.url.find("refused") != std::string::npos) return false;
        e.destination = folder / ("copy-" + e.destination.filename().string());
        return true;
    };
    auto loaded = std::make_shared<std::promise<void>>();
    spec.on_page_load = [loaded, once = std::make_shared<bool>(false)](const std::string&,
                                                                       ks::shell::PageLoadPhase phase) {
        if (phase == ks::shell::PageLoadPhase::Finished && !*once) {
            *once = true;
            loaded->set_value();
        }
    };
    auto window = on_gtk([spec] { return *app->build_window(spec); });
    // The first page of a new window waits for its web process, which a machine busy with other
    // tests may take long to start.
    ASSERT_EQ(loaded->get_future().wait_for(first_page_wait), std::future_status::ready);
    // The refused download is the first event; the server must have been asked for it exactly
    // once.
    ASSERT_TRUE(window->navigate(http->url("/refused.bin")));
    ASSERT_TRUE(ks::test::poll_until([&] { return on_gtk([events] { return events->size(); }) > 0; }, page_wait, 20ms));
    EXPECT_EQ(http->count("GET", "/refused.bin"), 1u);
    ASSERT_TRUE(window->navigate(http->url("/report.pdf")));
    ASSERT_EQ(finished->get_future().wait_for(page_wait), std::future_status::ready);
    auto seen = on_gtk([events] { return *events; });
    std::string described;
    for (const auto& e : seen)
        described += std::to_string(int(e.kind)) + " " + e.url + " " + e.destination.string() + " " +
                     (e.path ? e.path->string() : "-") + " " + std::to_string(e.success) + "\n";
    // The comment lists them in order; a finished event for the refused download would make four.
    ASSERT_EQ(seen.size(), 3u) << described; // refused (no finished event for it), requested, finished
    EXPECT_EQ(seen[0].url, http->url("/refused.bin"));
    EXPECT_EQ(seen[1].kind, ks::shell::DownloadEvent::Kind::Requested);
    // The default file name comes from the Content-Disposition filename.
    EXPECT_EQ(seen[1].destination.filename(), "report.pdf");
    EXPECT_EQ(seen[2].kind, ks::shell::DownloadEvent::Kind::Finished);
    EXPECT_TRUE(seen[2].success);
    EXPECT_EQ(seen[2].path, folder / "copy-report.pdf");
    std::ifstream in(folder / "copy-report.pdf");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "PDFDATA");
    // Only the copy is in the folder: the refused download left no file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
    std::filesystem::remove_all(folder);
}

// Items become actions named by their position, ks-menu-0 and ks-menu-1, a separator starts a new
// section, and the Quit item maps to app.quit. Activating an action sends its item's id to
// on_menu_event, in the order of activation.
TEST_F(GuiShell, MenuItemsSendTheirIds) {
    auto chosen = std::make_shared<std::vector<std::string>>();
    app->on_menu_event([chosen](const AppHandle&, const ks::shell::MenuEvent& e) { chosen->push_back(e.id); });
    auto labels = on_gtk([] {
        ks::shell::Submenu sub{.title = "Kestrune"};
        // A single underscore in the label becomes "__" in the model, as the expected list shows,
        // while the Quit item's "_Quit" keeps its one underscore.
        sub.entries.emplace_back(ks::shell::MenuItem{.id = "switch-organization", .text = "Switch Organization…"});
        sub.entries.emplace_back(ks::shell::MenuItem{.id = "agent-window", .text = "Agent_on This Computer…"});
        sub.entries.emplace_back(ks::shell::MenuSeparator{});
        sub.entries.emplace_back(ks::shell::QuitItem{});
        EXPECT_TRUE(app->set_menu(ks::shell::Menu{{sub}}));
        // Read the menu bar back: one submenu, its sections, their labels and actions.
        std::vector<std::string> out;
        GMenuModel* bar = gtk_application_get_menubar(GTK_APPLICATION(g_application_get_default()));
        EXPECT_EQ(g_menu_model_get_n_items(bar), 1);
        // Item links come back with a reference each, released after reading.
        GMenuModel* menu = g_menu_model_get_item_link(bar, 0, G_MENU_LINK_SUBMENU);
        for (int s = 0; s < g_menu_model_get_n_items(menu); ++s) {
            GMenuModel* section = g_menu_model_get_item_link(menu, s, G_MENU_LINK_SECTION);
            for (int i = 0; i < g_menu_model_get_n_items(section); ++i) {
                gchar* label = nullptr;
                gchar* action = nullptr;
                // The strings come back newly allocated and are freed with g_free.
                g_menu_model_get_item_attribute(section, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
                g_menu_model_get_item_attribute(section, i, G_MENU_ATTRIBUTE_ACTION, "s", &action);
                out.push_back(std::to_string(s) + " " + label + " " + action);
                g_free(label);
                g_free(action);
            }
            g_object_unref(section);
        }
        g_object_unref(menu);
        // Activated in reverse order inside the same task, so the expected ids, agent-window then
        // switch-organization, show the order is kept.
        g_action_group_activate_action(G_ACTION_GROUP(g_application_get_default()), "ks-menu-1", nullptr);
        g_action_group_activate_action(G_ACTION_GROUP(g_application_get_default()), "ks-menu-0", nullptr);
        return out;
    });
    EXPECT_EQ(labels, (std::vector<std::string>{"0 Switch Organization… app.ks-menu-0",
                                                "0 Agent__on This Computer… app.ks-menu-1", "1 _Quit app.quit"}));
    // Read on the GTK thread, where the menu handler appended them.
    EXPECT_EQ(on_gtk([chosen] { return *chosen; }), (std::vector<std::string>{"agent-window", "switch-organization"}));
}

// Finds the open dialog of that type and answers it as a user would.
bool answer_dialog(GType type, int response) {
    // Answers the first visible toplevel of that type; the list is freed, the windows are not.
    GList* list = gtk_window_list_toplevels();
    bool found = false;
    for (GList* l = list; l; l = l->next) {
        if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
            gtk_dialog_response(GTK_DIALOG(l->data), response);
            found = true;
            break;
        }
    }
    g_list_free(list);
    return found;
}

// Polls up to 50 × 50 ms = 2.5 s for the message dialog to appear and answers it; afterwards no
// visible message dialog may remain.
TEST_F(GuiShell, DialogsShowAndReportTheirAnswer) {
    ASSERT_TRUE(app->show_message({.title = "Kestrune", .message = "hello"}));
    bool answered = false;
    for (int i = 0; i < 50 && !answered; ++i) {
        answered = on_gtk([] { return answer_dialog(GTK_TYPE_MESSAGE_DIALOG, GTK_RESPONSE_OK); });
        if (!answered) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(answered);
    EXPECT_FALSE(on_gtk([] { return answer_dialog(GTK_TYPE_MESSAGE_DIALOG, GTK_RESPONSE_OK); }));

    // Cancelling the folder chooser gives a successful result holding no folder.
    auto picked = ks::shell::async_pick_folder(app, {.title = "Folder for test"}, boost::asio::use_future);
    answered = false;
    for (int i = 0; i < 50 && !answered; ++i) {
        answered = on_gtk([] { return answer_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG, GTK_RESPONSE_CANCEL); });
        if (!answered) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(answered);
    ASSERT_EQ(picked.wait_for(page_wait), std::future_status::ready);
    auto folder = picked.get();
    ASSERT_TRUE(folder);
    EXPECT_FALSE(*folder); // cancelled: nothing chosen
}

// Start-up failures end the process; each runs in a child of its own.
TEST(GuiShellStart, AFailedSetupWritesItsErrorAndEndsTheProcess) {
    // The "threadsafe" style re-runs the test binary for the child instead of forking this
    // process, which may already hold other threads such as the suite's GTK thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A failed setup must end the process with code 1 and that message on standard error; _Exit(3)
    // marks a failed build and _Exit(0) a run that returned, either of which fails the
    // expectation.
    EXPECT_EXIT(
        {
            ks::shell::ShellConfig config;
            config.identifier = "org.kestrune.ShellTest";
            config.ephemeral_web_data = true;
            config.setup = [](const AppHandle&) -> ks::shell::Result<void> {
                return ks::shell::Error("no folder here");
            };
            auto built = ks::shell::gtk::build(std::move(config));
            if (!built) std::_Exit(3);
            ks::shell::gtk::run(*built, nullptr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "Failed to setup app: error encountered during setup hook: no folder here");
}

// Builds and runs an application whose setup builds a window or none, then reports on standard
// error whether a task ran, whether a cookie was kept and whether it reached the store on disk.
[[noreturn]] void run_and_report_start(bool with_window) {
    // A fresh XDG_DATA_HOME puts the web data, and so the cookie store, under this folder;
    // ephemeral_web_data is not set here.
    char folder[] = "/tmp/ks-shell-start-XXXXXX";
    if (!mkdtemp(folder)) std::_Exit(4);
    setenv("XDG_DATA_HOME", folder, 1);
    // Set from the task on the runtime and read after run returns.
    std::atomic<bool> ran{false}, kept{false};
    ks::shell::ShellConfig config;
    config.identifier = "org.kestrune.ShellTest";
    // Captures by reference: folder, ran and kept outlive run, which returns only after the quit.
    config.setup = [&, with_window](const AppHandle& app) -> ks::shell::Result<void> {
        std::optional<ks::shell::WindowHandle> window;
        if (with_window) {
            auto built = app->build_window({.label = "w", .url = "about:blank"});
            if (!built) return built.error();
            window = *built;
        } else {
            // Without a window the hold keeps the application running until the task quits it.
            g_application_hold(g_application_get_default()); // runs on without a window until quit
        }
        // Runs on the runtime; with a window it sets a lasting cookie and waits for it, then quits
        // the app either way.
        boost::asio::post(app->executor(), [&, app, window] {
            ran = true;
            if (window) {
                Cookie lasting{.name = "ks_keep",
                               .value = "k1",
                               .domain = "cell.example",
                               .path = "/",
                               .max_age = std::chrono::hours(1)};
                auto set = ks::shell::async_set_cookie(*window, lasting, boost::asio::use_future);
                // kept is true only when the set completes within page_wait and succeeds.
                kept = set.wait_for(page_wait) == std::future_status::ready && set.get().has_value();
            }
            app->quit();
        });
        // A bound on the wait when the task never runs.
        g_timeout_add_seconds(
            20,
            [](gpointer a) {
                // Quits the app through a handle kept on the heap, after 20 s.
                static_cast<AppHandle*>(a)->get()->quit();
                return G_SOURCE_REMOVE;
            },
            new AppHandle(app)); // the child ends without releasing it
        return {};
    };
    auto built = ks::shell::gtk::build(std::move(config));
    if (!built) std::_Exit(3);
    ks::shell::gtk::run(*built, nullptr);
    // The store under the data folder: <folder>/org.kestrune.ShellTest/webview/cookies.sqlite; the
    // test looks for the cookie's name among its bytes.
    const auto store = std::filesystem::path(folder) / "org.kestrune.ShellTest" / "webview" / "cookies.sqlite";
    std::ifstream in(store, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The line the parent's EXPECT_EXIT matches against standard error.
    std::fprintf(stderr, "ran=%d kept=%d stored=%d\n", ran.load(), kept.load(),
                 bytes.find("ks_keep") != std::string::npos);
    std::filesystem::remove_all(folder);
    // _Exit skips destructors and atexit handlers in the child.
    std::_Exit(0);
}

// The runtime's tasks run and the web data's cookie store is the one on disk, whether setup
// builds a window (the work the first page does not wait for starts beside its ask) or none.
TEST(GuiShellStart, TasksRunAndCookiesAreKeptOnDiskWithOrWithoutAWindow) {
    // With a window all three are 1; without one no cookie is set, so kept and stored are 0 while
    // the task still runs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool with_window : {true, false}) {
        EXPECT_EXIT(run_and_report_start(with_window), ::testing::ExitedWithCode(0),
                    with_window ? "ran=1 kept=1 stored=1" : "ran=1 kept=0 stored=0")
            << (with_window ? "with a window" : "without a window");
    }
}

// With neither DISPLAY nor WAYLAND_DISPLAY the build must return an error saying it cannot open
// the display; a build that succeeds exits 0 and fails the expectation.
TEST(GuiShellStart, NoDisplayFailsTheBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            auto built = ks::shell::gtk::build(ks::shell::ShellConfig{.identifier = "org.kestrune.ShellTest"});
            if (built) std::_Exit(0);
            std::fprintf(stderr, "build failed: %s\n", built.error().message().c_str());
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(3), "build failed: cannot open the display");
}

} // namespace
