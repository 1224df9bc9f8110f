#pragma once
// The command table behind the command bridge of the app's pages.
//
// Each command names its arguments and their JSON types. The bridge checks a page's call
// against the table before any handler runs: an unknown command, a missing argument or an
// argument of the wrong JSON type fails the call with the bridge's own error, a plain string
// (never an object with a "reason"), and the handler is not called.
//
// Handlers run on the GTK thread. A handler answers through its Reply, at once or later from
// any thread (for example from a task on the runtime it started).
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ks::shell {

class App;

enum class ArgType {
    String,   // a JSON string
    Unsigned, // a JSON integer from 0 to 2^64-1 (no fraction, no exponent form, not negative)
    Integer,  // a JSON integer that fits a signed 64-bit integer
    Number,   // any JSON number
    Boolean,  // true or false
    Object,   // a JSON object
    Array,    // a JSON array
    Any,      // any JSON value except a missing member
};

// The name of the type as the bridge's errors write it ("string", "unsigned integer", ...).
std::string_view arg_type_name(ArgType type) noexcept;

// True when the value is of the type.
bool arg_type_matches(ArgType type, const nlohmann::json& value) noexcept;

struct ArgSpec {
    std::string name;
    ArgType type;
};

// The answer of one call, delivered exactly once. Copies share the answer; the first of ok()
// or fail() wins and later ones are ignored. When the last copy is destroyed unanswered,
// the call fails with "the command ended without an answer", so a page's promise never
// hangs. Thread-safe.
class Reply {
public:
    // Receives the reply JSON text: {"ok":true,"value":...} or {"ok":false,"error":...}.
    using Sink = std::function<void(std::string reply_json)>;

    explicit Reply(Sink sink);

    // Ordered JSON, so that objects reach the page with their members in the order written.
    void ok(nlohmann::ordered_json value) const;
    void fail(nlohmann::ordered_json error) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// One call of a page that passed the bridge's checks.
struct Call {
    std::shared_ptr<App> app; // the application handle
    std::string window;       // label of the calling window
    std::string command;      // the command's name
    nlohmann::json args;      // the arguments object; every declared argument is present
                              // and of its declared type
    Reply reply;
};

using CommandHandler = std::function<void(Call call)>;

struct Command {
    std::string name;
    std::vector<ArgSpec> args;
    CommandHandler handler;
};

class CommandTable {
public:
    CommandTable() = default;
    CommandTable(std::initializer_list<Command> commands);

    // Adds a command; a command of the same name is replaced.
    CommandTable& add(Command command);

    // The command of that exact name (byte for byte), or null.
    const Command* find(std::string_view name) const noexcept;

    // Checks a call: the command exists and args is an object holding every declared argument
    // with its declared type (further members are ignored). Returns the command, or the
    // bridge's error text.
    struct Checked {
        const Command* command = nullptr;
        std::string error; // empty when command is set
    };
    Checked check(std::string_view name, const nlohmann::json& args) const;

    // Parses one bridge message (the JSON text {"command": ..., "args": {...}}; "args" may be
    // absent or null, meaning no arguments), checks it and calls the handler, or fails the
    // reply with the bridge's error. `app` and `window` go into the Call.
    void dispatch(std::shared_ptr<App> app, std::string window, std::string_view message, Reply reply) const;

    bool empty() const noexcept { return commands_.empty(); }

private:
    std::vector<Command> commands_;
};

// The reply JSON texts.
std::string reply_ok(const nlohmann::ordered_json& value);
std::string reply_error(const nlohmann::ordered_json& error);

} // namespace ks::shell
