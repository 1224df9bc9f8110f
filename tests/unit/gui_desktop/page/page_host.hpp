// A window that shows the app page from the kestrune://app origin, served the way the
// application serves it, with a fake command bridge that records every call and answers,
// refuses or holds it as a test tells it. The page's breaches of its content security policy
// are recorded in window.__violations. GUI tests only: it needs a display.
#pragma once

#include <ks/shell/pages.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ks::test {

// How the fake bridge settles one call.
struct BridgeAnswer {
    enum class Kind {
        value,    // the command answered: {"ok":true,"value":...}
        refusal,  // the command refused: {"ok":false,"error":...}
        rejected, // the message itself was rejected: the page's postMessage fails
    };
    Kind kind = Kind::value;
    nlohmann::json payload; // the value, the error, or (rejected) the message text

    static BridgeAnswer value(nlohmann::json v) { return {Kind::value, std::move(v)}; }
    static BridgeAnswer refuse(nlohmann::json e) { return {Kind::refusal, std::move(e)}; }
    static BridgeAnswer reject(std::string message) { return {Kind::rejected, std::move(message)}; }
};

struct BridgeCall {
    std::string command;
    nlohmann::json args;
    bool operator==(const BridgeCall&) const = default;
};

void PrintTo(const BridgeCall& call, std::ostream* out);

struct PageOptions {
    ks::shell::PageServer server;   // answers every request of kestrune://app
    std::string language = "en-US"; // the web view's preferred language
    bool dark = false;              // the system prefers the dark colour scheme
    int width = 1280;
    int height = 800;
};

class PageHost {
public:
    explicit PageHost(PageOptions options = {});
    ~PageHost();
    PageHost(const PageHost&) = delete;
    PageHost& operator=(const PageHost&) = delete;

    // Loads kestrune://app/<path> (path may carry a query) and waits until it has loaded, up to
    // two minutes: a load may wait for a web process to start, which a busy machine starts late.
    // Clears the recorded calls and the held ones; queued answers stay.
    [[nodiscard]] bool load(const std::string& path);

    // Evaluates an expression in the page's own world and gives its value as JSON
    // (null for undefined). Throws on a script error or a timeout.
    nlohmann::json eval(const std::string& expression);

    // Polls an expression until it is truthy; false on timeout.
    [[nodiscard]] bool wait_for(const std::string& condition,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Lets the main loop run for a while (to let calls that should not happen show up).
    void settle(std::chrono::milliseconds time = std::chrono::milliseconds(50));

    // Queues how the next call of `command` is settled. A call with nothing queued is held.
    void queue(const std::string& command, BridgeAnswer answer);
    // Settles the oldest (or the newest) held call of `command`; false when none is held.
    [[nodiscard]] bool release(const std::string& command, BridgeAnswer answer, bool newest = false);
    // How many calls of `command` are held.
    std::size_t held(const std::string& command) const;
    // Waits until `count` calls of `command` are held.
    [[nodiscard]] bool wait_held(const std::string& command, std::size_t count = 1,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void clear_queue();

    const std::vector<BridgeCall>& calls() const;

    // Types text and keys into the web view as the keyboard would (GDK key events to the view,
    // which must hold the focus it gets at load), e.g. type("acme\n").
    void type(const std::string& keys);

    // Changes the web view's preferred language for the next load.
    void set_language(const std::string& language);
    void resize(int width, int height);
    // Switches the system's colour-scheme preference while the page is shown.
    void set_dark(bool dark);
    // Writes what the window shows as PNG.
    [[nodiscard]] bool snapshot(const std::filesystem::path& png);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The folder that keeps test artefacts: $KS_ARTEFACTS, else build/artefacts.
std::filesystem::path artefacts_dir();

} // namespace ks::test
