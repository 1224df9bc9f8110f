#pragma once
// Web-view windows: what a window is built from, its handlers, and the handle through which
// any thread reaches it.
#include <ks/shell/cookie.hpp>
#include <ks/shell/error.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ks::shell {

struct Size {
    int width = 0; // logical pixels
    int height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// A request of a page to open a new window: a script's window.open or a link with a
// new-window target. The shell never creates the window; the handler decides what else
// happens (navigate a window, open the link outside, nothing).
struct NewWindowRequest {
    std::string url;
    // Whether the person asked for it (a click); a script or a frame on its own did not.
    bool user_gesture = false;
};

enum class PageLoadPhase { Started, Committed, Finished };

// Names of the phases as logs write them: "started", "committed", "finished".
std::string_view page_load_phase_name(PageLoadPhase phase) noexcept;

struct DownloadEvent {
    enum class Kind { Requested, Finished };
    Kind kind = Kind::Requested;
    std::string url;
    // Requested: the destination the engine proposes; the handler may replace it.
    std::filesystem::path destination;
    // Finished: the path of the file, when known, and whether the download succeeded.
    std::optional<std::filesystem::path> path;
    bool success = false;
};

// A navigation the engine asks about, and what it tells of its cause.
struct NavigationRequest {
    std::string url;
    // Whether the window's main frame navigates (true) or a frame inside its page (false);
    // unset where the engine does not tell: WebKitGTK 4.1 does not at decision time.
    std::optional<bool> main_frame;
    // Whether the person started it (a click, a key press); a script or a frame that loads
    // on its own did not.
    bool user_gesture = false;
};

// All handlers run on the GTK thread.
// Every navigation the engine asks about, the first page, redirects and navigate() included;
// true lets it go on. A frame inside a page that loads or navigates reaches this handler as
// well (see main_frame); refusing it keeps that frame where it was.
using NavigationHandler = std::function<bool(const NavigationRequest& request)>;
using NewWindowHandler = std::function<void(const NewWindowRequest& request)>;
// Started: the URL the main frame starts to load, once its main resource starts (a redirect's
// target at each redirect; a load that fails before, with its failing URL); a frame's load is
// never reported. Committed: the same load's page replaced the one before in the window (its
// answer arrived and the engine draws it), once, with the URL its start last reported; resources
// of the page may still be on their way. Finished: the same load's page has loaded (or failed
// to), once, with the URL its start last reported; a load that another one cancelled, or whose
// redirect the navigation handler refused, reports neither.
using PageLoadHandler = std::function<void(const std::string& url, PageLoadPhase phase)>;

// What the person pressed in the web view.
struct Press {
    enum class Kind { Button, Key };
    Kind kind = Kind::Button;
    // A key's name as the keyboard layout gives it ("Return", "KP_Enter", "space", "a", "Tab");
    // empty for a mouse button.
    std::string key;
};

// The person pressed a mouse button or a key in the web view (before the page hears of it).
// This is the person's own act; a page's script can make none.
using PressHandler = std::function<void(const Press& press)>;
// Requested: true lets the download go on to event.destination, false cancels it.
// Finished: the answer has no effect.
using DownloadHandler = std::function<bool(DownloadEvent& event)>;

struct WindowSpec {
    std::string label;
    std::string url; // the first page
    std::string title;
    Size inner_size{800, 600};
    std::optional<Size> min_inner_size;
    // Run at document start in the main frame of every page the window loads (not in frames).
    std::string init_script;
    // Lets the app's pages in this window reach the command table. Only top-frame documents
    // on the app-page origin can call; every other page, frame or window can call nothing.
    bool command_bridge = false;
    NavigationHandler on_navigation; // unset: every navigation goes on
    NewWindowHandler on_new_window;  // unset: new-window requests are refused silently
    PageLoadHandler on_page_load;
    PressHandler on_press;
    DownloadHandler on_download; // unset: downloads go on to the engine's destination
};

class App;

// The handle of one window. Every method may be called from any thread; requests are carried
// to the GTK thread. A request to a window that has been closed fails with window_gone().
class Window {
public:
    virtual ~Window() = default;

    virtual const std::string& label() const noexcept = 0;
    // False once the window has been closed.
    virtual bool alive() const noexcept = 0;

    // Requests; they succeed once queued. navigate() fails for a URL text that does not parse;
    // a load under way that fails after it was called shows no error page in its place.
    virtual Result<void> navigate(std::string url) = 0;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> show() = 0;
    virtual Result<void> focus() = 0;
    virtual Result<void> close() = 0;

    // The URL of the page the web view shows (or is loading) now.
    virtual Result<std::string> url() const = 0;

    // The web view's cookie store. `done` is called exactly once, on the GTK thread or on the
    // caller's thread when the request cannot be queued. Prefer the awaitable forms in
    // ks/shell/async.hpp.
    // Cookies for the URL in the store's order, neither filtered nor sorted.
    void get_cookies(std::string url, std::function<void(Result<std::vector<Cookie>>)> done);
    // Completes once the store has kept the cookie (or refused it: then an error).
    void set_cookie(Cookie cookie, std::function<void(Result<void>)> done);
    // Deletes the cookie named by its name, domain and path.
    void delete_cookie(Cookie cookie, std::function<void(Result<void>)> done);

protected:
    // The application the window belongs to; null once it is gone.
    virtual std::shared_ptr<App> owner() const = 0;
    // Queues `job` on the GTK thread with the window's application. Fails with window_gone()
    // when the window is closed or its application gone, or with the post's error once the
    // event loop has ended; `job` is then dropped without running.
    [[nodiscard]] Result<void> carry(std::function<void(App& app)> job);
};

using WindowHandle = std::shared_ptr<Window>;

} // namespace ks::shell
