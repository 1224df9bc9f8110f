// Hosts the local API with 50 folder bindings, a fixed session and a warm grant cache, for
// load tests. Prints "<port> <token> <folder> <session>" on one line, writes the two answer
// bodies next to the bindings file, and serves until its standard input closes.
#include <ks/base/async.hpp>
#include <ks/base/clock.hpp>
#include <ks/local/api.hpp>
#include <ks/local/service.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

// Answers every origin with the same fixed cookie, the value the cached grant below is stored
// with.
class FixedSession final : public ks::local::SessionSource {
public:
    boost::asio::awaitable<std::optional<std::string>> session(const ks::url::Url&) override {
        co_return std::string("bench-session-cookie");
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: bench_local_api <work folder> [threads]\n";
        return 2;
    }
    const std::filesystem::path work = argv[1];
    // One worker thread unless a count is given; a non-numeric count makes std::stoul throw.
    const unsigned threads = argc > 2 ? static_cast<unsigned>(std::stoul(argv[2])) : 1;
    ks::async::Runtime runtime(threads);
    runtime.start();

    auto client = ks::http::Client::create({.user_agent = "Kestrune/0.1.0"}).value();
    auto service = ks::local::open_service(client, std::make_shared<FixedSession>(), work / "folders.json");
    const std::string origin = "https://cell.bench.example/";
    // The origin is set first; every binding below and the folders body are made for this same
    // origin.
    ks::local::set_origin(*service, ks::url::Url::parse(origin).value());
    std::filesystem::path first;
    // Makes fifty folders, p0 to p49, under work/projects; any failed bind ends the host with 1
    // before the API starts, and the first binding's path is kept for the printed line.
    for (int i = 0; i < 50; ++i) {
        const auto folder = work / "projects" / ("project-" + std::to_string(i));
        std::filesystem::create_directories(folder);
        auto bound = service->folders.bind(origin, "p" + std::to_string(i), "Project " + std::to_string(i), folder);
        if (!bound) {
            std::cerr << bound.error().message() << "\n";
            return 1;
        }
        if (i == 0) first = bound->path;
    }
    const std::string session = "session-0f8fad5b-d9cb-469f-a165-70867728950e";
    ks::local::Granted granted{"bench-credential", ks::local::DateTime::parse("2099-01-01T00:00:00Z").value()};
    {
        auto connection = service->connection();
        // The grant cache is changed under its mutex; insert_or_assign replaces any earlier entry
        // for the session.
        std::lock_guard lock(connection->grants_mutex);
        connection->grants.insert_or_assign(session, ks::local::Cached{granted, "bench-session-cookie"});
    }
    // Both expected bodies are written before the API starts, so they exist by the time the line
    // with the port is printed.
    std::ofstream(work / "folders.body") << *ks::local::folders_compact_json(service->folders.bindings_for(origin));
    std::ofstream(work / "credential.body") << ks::local::granted_json(granted);

    auto endpoint = ks::local::api::start_api(service, runtime.executor());
    if (!endpoint) {
        std::cerr << endpoint.error().message() << "\n";
        return 1;
    }
    // std::endl flushes, so a driver reading this through a pipe gets the line at once.
    std::cout << *endpoint->url.port() << " " << endpoint->token << " " << first.string() << " " << session
              << std::endl;
    // Serve until the driver closes our input.
    std::string line;
    // Input lines are discarded; only end of input ends the loop and the process.
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
