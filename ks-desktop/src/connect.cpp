#include "ks/desktop/connect.hpp"

#include <ks/base/async.hpp>
#include <ks/base/http_client.hpp>
#include <ks/base/json.hpp>
#include <ks/base/log.hpp>
#include <ks/desktop/address.hpp>
#include <ks/desktop/agent/agent.hpp>
#include <ks/desktop/kept/kept.hpp>
#include <ks/desktop/main_window.hpp>
#include <ks/desktop/settings.hpp>
#include <ks/desktop/sign_in/sign_in.hpp>
#include <ks/local/service.hpp>

#include <boost/asio/this_coro.hpp>

namespace ks::desktop {
namespace {

constexpr std::string_view log_target = "ks_desktop";
// An organization's list of sign-in providers is short; a longer answer is not one.
constexpr std::uint64_t providers_max_body = 1 << 20;

Reason reason_of(const AddressError& error) {
    switch (error.kind) {
    case AddressError::Kind::Empty: return Reason::Empty;
    case AddressError::Kind::Invalid: return Reason::Invalid;
    case AddressError::Kind::Insecure: return Reason::Insecure;
    }
    return Reason::Invalid;
}

using CheckSender = ks::async::OneshotSender<std::optional<Refused>>;

boost::asio::awaitable<void> run_check(std::shared_ptr<ks::http::Client> client, ks::url::Url address,
                                       std::shared_ptr<CheckSender> done) {
    auto refused = co_await check_organization(std::move(client), std::move(address));
    // False only when the caller stopped waiting for the check; nobody is left to tell.
    (void)done->send(std::move(refused));
}

} // namespace

boost::asio::awaitable<std::optional<Refused>> check_organization(std::shared_ptr<ks::http::Client> client,
                                                                  ks::url::Url address) {
    const std::string origin = address.href();
    const auto url = address.join("/auth/providers");
    if (!url) co_return Refused::connect(Reason::Invalid, origin);
    ks::http::ClientRequest request;
    request.url = url->href();
    request.max_body = providers_max_body;
    ks::Result<ks::http::ClientResponse, ks::http::Error> answer = co_await client->send(std::move(request));
    // An answer whose body failed or was too large still came from a server.
    if (!answer && answer.error().after_head()) co_return Refused::connect(Reason::NotAnOrganization, origin);
    if (!answer) {
        KS_INFO(log_target, "no answer", {"err", answer.error().message()}, {"origin", origin});
        co_return Refused::connect(Reason::Unreachable, origin);
    }
    if (answer->status < 200 || answer->status > 299 || !ks::json::is_array_text(answer->body))
        co_return Refused::connect(Reason::NotAnOrganization, origin);
    co_return std::nullopt;
}

namespace {

boost::asio::awaitable<std::optional<Refused>> refused_now(Refused refused) {
    co_return refused;
}

boost::asio::awaitable<std::optional<Refused>> connect_in_turn(std::shared_ptr<Desktop> desktop, ks::url::Url address,
                                                               ks::async::Mutex::Place place) {
    // The check runs at once; its answer is awaited in this call's place in the queue.
    auto [sender, receiver] = ks::async::oneshot<std::optional<Refused>>();
    ks::async::spawn(co_await boost::asio::this_coro::executor,
                     run_check(desktop->client, address, std::make_shared<CheckSender>(std::move(sender))),
                     "organization check");
    auto turn = co_await place.turn();
    auto checked = co_await receiver.receive();
    if (!checked) co_return Refused::connect(Reason::Unreachable, address.href());
    if (*checked) co_return std::move(*checked);

    // From here on the organization is taken.
    // The write syncs, so it runs on the blocking pool; it completes before the call answers.
    auto save = [path = desktop->settings_path, settings = Settings{address.href()}] {
        return save_settings(path, settings);
    };
    const auto saved = co_await ks::async::run_blocking(desktop->app->blocking_pool(), std::move(save));
    if (!saved) KS_ERROR(log_target, "the address was not saved", {"err", saved.error().message()});

    desktop->sign_in.with([](SignIn& sign_in) {
        sign_in.count += 1;
        sign_in.attempt.reset();
    });

    const bool changed = desktop->address.with([&](std::optional<ks::url::Url>& current) {
        bool differs = !current || current->href() != address.href();
        current = address;
        return differs;
    });

    const AppHandle& app = desktop->app;
    if (changed) {
        ks::local::set_origin(*desktop->service, address);
        co_await kept::restore(desktop, address);
        ks::async::spawn(app->executor(), agent::start_agent(app), "agent start");
    } else {
        bool running;
        {
            auto slot = co_await desktop->harness_mutex.lock();
            running = desktop->harness.has_value();
        }
        if (!running) ks::async::spawn(app->executor(), agent::start_agent(app), "agent start");
    }

    // The person asked for this organization: a sign-in its page asks for at once is theirs, also
    // when its sign-in page goes through another host, which the press then does not reach.
    const auto now = desktop->clock->now();
    desktop->sign_in.with([&](SignIn& sign_in) { sign_in::note_person_asked(sign_in, address, now); });
    (void)take_press_for_launch(*desktop, Leaving::Begun);
    navigate_main(*desktop, address);
    co_return std::nullopt;
}

} // namespace

// Not a coroutine: the call's place in the queue is taken here, when the call is made, and not
// when its task first runs on one of the runtime's threads.
boost::asio::awaitable<std::optional<Refused>> connect(std::shared_ptr<Desktop> desktop, std::string text) {
    auto parsed = parse_address(text);
    if (!parsed) return refused_now(Refused::connect(reason_of(parsed.error())));
    auto place = desktop->connect_mutex.enter();
    return connect_in_turn(std::move(desktop), std::move(*parsed), std::move(place));
}

} // namespace ks::desktop
