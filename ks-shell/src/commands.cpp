/*
 * Turns a page's JSON command message into a call of a registered handler and routes its one
 * answer back as JSON text. dispatch parses the message, takes the command name and its args (an
 * absent or null args becomes an empty object), and check finds the command and tests each
 * declared argument's presence and type. The handler then gets a Call holding a copy of the Reply.
 * Every copy of a Reply shares one State: the first ok or fail sends, later answers are dropped,
 * and if every copy is destroyed unanswered the sink receives an error.
 */
#include <ks/shell/commands.hpp>

#include <ks/base/json.hpp>

#include <cstdint>
#include <exception>
#include <limits>

namespace ks::shell {

// Names a type in check's error text, e.g. "argument "port" of command "open" must be a unsigned
// integer"; the trailing return covers a value outside the enumeration.
std::string_view arg_type_name(ArgType type) noexcept {
    switch (type) {
    case ArgType::String: return "string";
    case ArgType::Unsigned: return "unsigned integer";
    case ArgType::Integer: return "integer";
    case ArgType::Number: return "number";
    case ArgType::Boolean: return "boolean";
    case ArgType::Object: return "object";
    case ArgType::Array: return "array";
    case ArgType::Any: return "value";
    }
    return "value";
}

bool arg_type_matches(ArgType type, const nlohmann::json& value) noexcept {
    switch (type) {
    case ArgType::String: return value.is_string();
    // The parser stores non-negative integer literals as unsigned, so 5 passes while -5 and 5.0 do
    // not.
    case ArgType::Unsigned: return value.is_number_unsigned();
    case ArgType::Integer:
        // is_number_integer is also true for unsigned values, so an unsigned value is tested
        // first: 9223372036854775807 passes, 9223372036854775808 fails.
        if (value.is_number_unsigned())
            return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return value.is_number_integer();
    case ArgType::Number: return value.is_number();
    case ArgType::Boolean: return value.is_boolean();
    case ArgType::Object: return value.is_object();
    case ArgType::Array: return value.is_array();
    case ArgType::Any: return true;
    }
    return false;
}

std::string reply_ok(const nlohmann::ordered_json& value) {
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    r["ok"] = true;
    r["value"] = value;
    // replace turns invalid UTF-8 in strings into U+FFFD instead of throwing, so a reply text is
    // produced for any value; the output is compact and non-ASCII is kept as is.
    return r.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string reply_error(const nlohmann::ordered_json& error) {
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    r["ok"] = false;
    r["error"] = error;
    return r.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

struct Reply::State {
    explicit State(Sink s) : sink(std::move(s)) {}
    // Runs when the last Reply copy is gone; exceptions from the sink are swallowed because a
    // destructor must not throw.
    ~State() {
        if (!answered && sink) {
            try {
                sink(reply_error("the command ended without an answer"));
            } catch (...) {
            }
        }
    }
    // Takes the right to answer; false when somebody answered before.
    bool take() {
        std::lock_guard lock(mutex);
        if (answered) return false;
        answered = true;
        return true;
    }
    // Makes take's test-and-set one step, so two threads answering at once cannot both send.
    std::mutex mutex;
    bool answered = false;
    Sink sink;
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

void Reply::ok(nlohmann::ordered_json value) const {
    // The right to answer is consumed even when the sink is empty; the sink runs outside the lock.
    if (state_->take() && state_->sink) state_->sink(reply_ok(value));
}

void Reply::fail(nlohmann::ordered_json error) const {
    if (state_->take() && state_->sink) state_->sink(reply_error(error));
}

CommandTable::CommandTable(std::initializer_list<Command> commands) {
    // A name given twice keeps the later command, at the earlier one's position.
    for (const auto& c : commands) add(c);
}

CommandTable& CommandTable::add(Command command) {
    for (auto& c : commands_) {
        if (c.name == command.name) {
            c = std::move(command);
            return *this;
        }
    }
    commands_.push_back(std::move(command));
    return *this;
}

const Command* CommandTable::find(std::string_view name) const noexcept {
    for (const auto& c : commands_)
        if (c.name == name) return &c;
    return nullptr;
}

// Tests run in order (unknown name, args not an object, then each declared argument in declared
// order) and the first failure is returned; members not declared are accepted.
CommandTable::Checked CommandTable::check(std::string_view name, const nlohmann::json& args) const {
    const Command* command = find(name);
    if (!command) return {nullptr, "unknown command \"" + std::string(name) + "\""};
    if (!args.is_object()) return {nullptr, "the arguments of command \"" + command->name + "\" are not an object"};
    for (const auto& spec : command->args) {
        auto it = args.find(spec.name);
        if (it == args.end())
            return {nullptr, "command \"" + command->name + "\" is missing its argument \"" + spec.name + "\""};
        if (!arg_type_matches(spec.type, *it))
            return {nullptr, "argument \"" + spec.name + "\" of command \"" + command->name + "\" must be a " +
                                 std::string(arg_type_name(spec.type))};
    }
    return {command, {}};
}

void CommandTable::dispatch(std::shared_ptr<App> app, std::string window, std::string_view message, Reply reply) const {
    // The page's text: too deep is as unreadable as malformed; a member named twice keeps its last value.
    auto read = ks::json::parse(message, {.duplicates = ks::json::Duplicates::LastWins, .allow_bom = true});
    // A failed read becomes a discarded value so one test below rejects both malformed text and a
    // non-object.
    nlohmann::json parsed = read ? std::move(*read) : nlohmann::json(nlohmann::json::value_t::discarded);
    if (parsed.is_discarded() || !parsed.is_object()) {
        reply.fail("the command message is not a JSON object");
        return;
    }
    auto name = parsed.find("command");
    if (name == parsed.end() || !name->is_string()) {
        reply.fail("the command message names no command");
        return;
    }
    nlohmann::json args = nlohmann::json::object();
    if (auto a = parsed.find("args"); a != parsed.end() && !a->is_null()) args = std::move(*a);
    std::string command_name = name->get<std::string>();
    auto checked = check(command_name, args);
    if (!checked.command) {
        reply.fail(checked.error);
        return;
    }
    // The Call gets a copy of the reply so the handler may answer later or on another thread;
    // dispatch keeps its own copy for the failure paths below.
    Call call{std::move(app), std::move(window), std::move(command_name), std::move(args), reply};
    try {
        checked.command->handler(std::move(call));
    } catch (const std::exception& e) {
        reply.fail("command \"" + checked.command->name + "\" failed: " + e.what());
    } catch (...) {
        reply.fail("command \"" + checked.command->name + "\" failed");
    }
}

} // namespace ks::shell
