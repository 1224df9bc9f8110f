// One request through the local API's routing and handlers: method, path, headers and body
// from the input, with and without the right Host and token.
#include "harness.hpp"
#include "manual_clock.hpp"

#include <ks/base/async.hpp>
#include <ks/local/api.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

namespace {

class NoSession final : public ks::local::SessionSource {
public:
    boost::asio::awaitable<std::optional<std::string>> session(const ks::url::Url&) override { co_return std::nullopt; }
};

// The service with one organization and one bound folder; a set-up that fails is the harness's.
struct World {
    World() {
        // A fresh folder of its own (mode 700), which no other user can change.
        std::error_code ec;
        std::string made = (std::filesystem::temp_directory_path(ec) / "ks-fuzz-api-XXXXXX").string();
        if (ec) ks::fuzz::harness_failed("the folder for temporary files: " + ec.message());
        if (!::mkdtemp(made.data())) ks::fuzz::harness_failed("a folder for the service: " + made, errno);
        dir = made;
        std::filesystem::create_directory(dir / "work", ec);
        if (ec) ks::fuzz::harness_failed("the folder " + (dir / "work").string() + ": " + ec.message());
        auto client = ks::http::Client::create({.user_agent = "fuzz"});
        if (!client) ks::fuzz::harness_failed("the HTTP client: " + client.error().message());
        service = ks::local::open_service(*client, std::make_shared<NoSession>(), dir / "folders.json",
                                          std::make_shared<ks::test::ManualClock>());
        ks::local::set_origin(*service, ks::url::Url::parse("https://cell.example/").value());
        if (!service->folders.bind("https://cell.example/", "p", "P", dir / "work"))
            ks::fuzz::harness_failed("binding the folder " + (dir / "work").string());
        folder = (dir / "work").string();
    }
    ~World() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    std::shared_ptr<ks::local::Service> service;
    std::string folder;
};

// Splits the input into lines: method, path, then "name: value" headers up to an empty line,
// then the body.
ks::http::Request request_of(std::string_view text, const World& world, bool authorized) {
    ks::http::Request r;
    auto line = [&]() {
        auto end = text.find('\n');
        auto l = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        return std::string(l);
    };
    r.method = line();
    r.target = line();
    r.path = r.target.substr(0, r.target.find('?'));
    for (std::string l = line(); !l.empty(); l = line()) {
        auto colon = l.find(':');
        if (colon == std::string::npos) break;
        r.headers.push_back({l.substr(0, colon), l.substr(colon + 1)});
    }
    if (authorized) {
        r.headers.insert(r.headers.begin(), {"Authorization", "Bearer " + world.service->token});
        r.headers.insert(r.headers.begin(), {"Host", "127.0.0.1:1"});
    }
    r.body = std::string(text);
    (void)world.folder;
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (bool authorized : {false, true}) {
        auto request = request_of(text, world, authorized);
        // The long poll would wait on its clock: leave that route to the unit tests.
        if (request.path == "/v1/chrome/events") return 0;
        boost::asio::io_context io;
        ks::local::api::ApiState state{world.service, 1};
        bool answered = false;
        boost::asio::co_spawn(io, ks::local::api::handle_request(state, std::move(request)),
                              [&](std::exception_ptr error, ks::http::Response) {
                                  if (error) std::abort(); // a handler must answer, never throw
                                  answered = true;
                              });
        io.run();
        if (!answered) std::abort();
    }
    return 0;
}
