#include "ks/desktop/router.hpp"

#include <ks/base/async.hpp>
#include <ks/base/log.hpp>
#include <ks/desktop/agent/agent_commands.hpp>
#include <ks/desktop/agent/project_folders.hpp>
#include <ks/desktop/connect.hpp>
#include <ks/desktop/main_window.hpp>
#include <ks/desktop/sign_in/retry.hpp>
#include <ks/desktop/sign_in/sign_in.hpp>
#include <ks/local/service.hpp>

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace ks::desktop {
namespace {

using ks::shell::ArgType;
using ks::shell::Call;
using Json = nlohmann::json;
// Answers keep their members in the order written: the page receives them so.
using Value = nlohmann::ordered_json;

// What a command answers: a value, or a refusal handed to the page as the call's failure.
struct Answer {
    Value value = nullptr;
    std::optional<Refused> refused;
};

Answer refusal_or_null(std::optional<Refused> refused) {
    return {nullptr, std::move(refused)};
}

void deliver(const ks::shell::Reply& reply, const Answer& answer) {
    if (answer.refused)
        reply.fail(answer.refused->to_json());
    else
        reply.ok(answer.value);
}

// The shared state, registered by setup before any page can call.
std::shared_ptr<Desktop> desktop_of(const Call& call) {
    auto desktop = call.app ? call.app->try_state<Desktop>() : nullptr;
    if (!desktop) call.reply.fail("the application is not ready");
    return desktop;
}

// A command's argument, declared once: the same declaration makes the table's check and reads
// the value from a call that passed it.
template <typename T>
struct Arg {
    static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, std::uint64_t>);
    static constexpr ArgType type = std::is_same_v<T, std::string> ? ArgType::String : ArgType::Unsigned;

    std::string_view name;

    operator ks::shell::ArgSpec() const { return {std::string(name), type}; }
    T operator()(const Json& args) const { return args.at(std::string(name)).template get<T>(); }
};

constexpr Arg<std::string> address_arg{"address"};
constexpr Arg<std::string> project_arg{"project"};
constexpr Arg<std::string> name_arg{"name"};
constexpr Arg<std::uint64_t> attempt_arg{"attempt"};

// Makes the command's task. A body that is a coroutine keeps its own copy of the arguments; one
// that is not runs here, on the GTK thread, in the order the calls come.
using TaskBody = std::function<boost::asio::awaitable<Answer>(std::shared_ptr<Desktop>, Json args)>;

boost::asio::awaitable<void> run_task(Call call, boost::asio::awaitable<Answer> answer) {
    deliver(call.reply, co_await std::move(answer));
}

// A command that waits: the call moves into a task on the runtime and the GTK thread is free
// at once. Nobody waits for the task; its answer goes through the call's reply.
ks::shell::CommandHandler task(std::string name, TaskBody body) {
    return [name = std::move(name), body = std::move(body)](Call call) {
        auto desktop = desktop_of(call);
        if (!desktop) return;
        auto executor = call.app->executor();
        auto answer = body(std::move(desktop), call.args);
        ks::async::spawn(executor, run_task(std::move(call), std::move(answer)), name);
    };
}

void add_task(ks::shell::CommandTable& table, std::string name, std::vector<ks::shell::ArgSpec> args, TaskBody body) {
    auto handler = task(name, std::move(body));
    table.add({std::move(name), std::move(args), std::move(handler)});
}

using InlineBody = std::function<Answer(Desktop&, const Json& args)>;

ks::shell::CommandHandler inline_command(InlineBody body) {
    return [body = std::move(body)](Call call) {
        auto desktop = desktop_of(call);
        if (!desktop) return;
        deliver(call.reply, body(*desktop, call.args));
    };
}

// ---- task bodies ----

boost::asio::awaitable<Answer> answer_of(boost::asio::awaitable<std::optional<Refused>> refused) {
    co_return refusal_or_null(co_await std::move(refused));
}

// Not a coroutine: connect takes the call's place among overlapping connects when it is called.
boost::asio::awaitable<Answer> connect_body(std::shared_ptr<Desktop> desktop, Json args) {
    return answer_of(connect(std::move(desktop), address_arg(args)));
}

boost::asio::awaitable<Answer> open_agent_body(std::shared_ptr<Desktop> desktop, Json) {
    co_return refusal_or_null(co_await agent::open_agent(std::move(desktop)));
}

boost::asio::awaitable<Answer> retry_sign_in_body(std::shared_ptr<Desktop> desktop, Json args) {
    co_await sign_in::retry_sign_in(std::move(desktop), attempt_arg(args));
    co_return Answer{};
}

Answer from_result(ks::Result<nlohmann::ordered_json, Refused> result) {
    if (!result) return refusal_or_null(std::move(result.error()));
    return Answer{std::move(*result), std::nullopt};
}

boost::asio::awaitable<Answer> folders_body(std::shared_ptr<Desktop> desktop, Json) {
    co_return from_result(co_await agent::folders(std::move(desktop)));
}

boost::asio::awaitable<Answer> bind_folder_body(std::shared_ptr<Desktop> desktop, Json args) {
    co_return from_result(co_await agent::bind_folder(std::move(desktop), project_arg(args), name_arg(args)));
}

boost::asio::awaitable<Answer> unbind_folder_body(std::shared_ptr<Desktop> desktop, Json args) {
    co_return refusal_or_null(co_await unbind_folder(std::move(desktop), project_arg(args)));
}

} // namespace

Json current_address(const Desktop& desktop) {
    auto address = organization_address(desktop);
    if (!address) return nullptr;
    std::string text = address->href();
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

void open_organization(Desktop& desktop) {
    auto address = organization_address(desktop);
    navigate_main(desktop, address ? *address : page_url("connect"));
}

void cancel_sign_in(Desktop& desktop, std::uint64_t attempt) {
    const auto address = organization_address(desktop);
    const auto now = desktop.clock->now();
    bool current = desktop.sign_in.with([&](SignIn& sign_in) {
        if (attempt != sign_in.count) return false;
        sign_in.attempt.reset();
        // The way back leads to the cell's sign-in page: the sign-in asked for from there is the
        // person's, even when that page forwards to it by itself.
        if (address) sign_in::note_person_asked(sign_in, *address, now);
        return true;
    });
    if (current) {
        // The press on the way back is used by it: a provider's page on another host that the
        // sign-in page goes through is no press of the person's that went elsewhere.
        (void)take_press_for_launch(desktop, Leaving::Begun);
        show_start_page(desktop);
    } else {
        KS_INFO("ks_desktop", "a cancel of an attempt already replaced is ignored", {"attempt", attempt});
    }
}

boost::asio::awaitable<std::optional<Refused>> unbind_folder(std::shared_ptr<Desktop> desktop, std::string project) {
    auto address = organization_address(*desktop);
    if (!address) co_return Refused::command(Reason::SignedOut);
    auto unbind = [service = desktop->service, origin = address->href(), project = std::move(project)] {
        return service->folders.unbind(origin, project);
    };
    auto removed = co_await ks::async::run_blocking(desktop->app->blocking_pool(), std::move(unbind));
    if (!removed) co_return Refused::command(Reason::Unreachable, removed.error().message());
    co_return std::nullopt;
}

ks::shell::CommandTable invoke_handler() {
    ks::shell::CommandTable table;
    add_task(table, "connect", {address_arg}, connect_body);
    add_task(table, "folders", {}, folders_body);
    add_task(table, "open_agent", {}, open_agent_body);
    add_task(table, "bind_folder", {project_arg, name_arg}, bind_folder_body);
    add_task(table, "retry_sign_in", {attempt_arg}, retry_sign_in_body);
    add_task(table, "unbind_folder", {project_arg}, unbind_folder_body);
    table.add({"cancel_sign_in", {attempt_arg}, inline_command([](Desktop& desktop, const Json& args) {
                   cancel_sign_in(desktop, attempt_arg(args));
                   return Answer{};
               })});
    table.add({"current_address", {}, inline_command([](Desktop& desktop, const Json&) {
                   return Answer{Value(current_address(desktop)), std::nullopt};
               })});
    table.add({"open_organization", {}, inline_command([](Desktop& desktop, const Json&) {
                   open_organization(desktop);
                   return Answer{};
               })});
    return table;
}

} // namespace ks::desktop
