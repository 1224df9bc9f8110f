// The real binary under the display: from the browser's arrival at the loopback's
// /auth/complete to the main window's load of the target, beside one round trip to the fake
// cell. This program plays the system browser (BROWSER records the sign-in page; the program
// follows the cell's redirect and arrives at the loopback itself) and reads the window's page
// loads from the binary's log, whose lines carry microsecond time stamps.
//
//   bench/sign_in/run.sh [build folder] [runs]
#include "desktop_process.hpp"
#include "fake_cell.hpp"

#include <ks/base/http_client.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

namespace {

using Clock = std::chrono::system_clock;
namespace fs = std::filesystem;

// The time stamp of the first log line holding the text.
std::optional<Clock::time_point> stamp_of(const std::string& log, const std::string& text) {
    const auto at = log.find(text);
    if (at == std::string::npos) return std::nullopt;
    const auto line = log.rfind('\n', at);
    const std::string head = log.substr(line == std::string::npos ? 0 : line + 1, 27);
    std::tm tm{};
    long micros = 0;
    if (std::sscanf(head.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6ldZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &micros) != 7)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return Clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(micros);
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: window_bench <kestrune binary> [runs]\n";
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    auto client = *ks::http::Client::create({"Kestrune-bench"});
    std::vector<double> answered, started, loaded, round_trips;
    for (int i = 0; i < runs; ++i) {
        ks::test::FakeCell cell;
        ks::test::DesktopProcess run(argv[1]);
        const auto record = run.home() / "browser.record";
        const auto browser = run.home() / "browser";
        std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
        fs::permissions(browser, fs::perms::owner_all);
        fs::create_directories(run.data_dir());
        std::ofstream(run.data_dir() / "settings.json") << "{\n  \"origin\": \"" << cell.origin() << "\"\n}";
        run.start({{"BROWSER", browser.string()}});
        if (!ks::test::eventually([&] { return fs::exists(record) && !read_file(record).empty(); },
                                  std::chrono::seconds(60))) {
            std::cerr << "no sign-in page reached the browser\n" << run.log();
            return 1;
        }
        std::string page = read_file(record);
        page.erase(page.find('\n'));
        ks::http::ClientRequest authorize;
        authorize.url = page;
        auto to_loopback = client->send_blocking(std::move(authorize));
        ks::http::ClientRequest arrival;
        arrival.url = std::string(*to_loopback->header("Location"));

        const auto t0 = Clock::now();
        auto answer = client->send_blocking(std::move(arrival));
        const auto t_answer = Clock::now();
        const std::string target = "page load url=" + cell.origin() + "projects event=";
        if (!answer || answer->status != 200 || !run.wait_for_log(target + "finished", std::chrono::seconds(30))) {
            std::cerr << "the sign-in did not complete\n" << run.log();
            return 1;
        }
        const auto log = run.log();
        auto t_started = stamp_of(log, target + "started");
        auto t_finished = stamp_of(log, target + "finished");

        ks::http::ClientRequest me;
        me.url = cell.server().url("/api/me");
        const auto r0 = Clock::now();
        (void)client->send_blocking(std::move(me)); // only the round trip's time is measured
        round_trips.push_back(ms(Clock::now() - r0));
        answered.push_back(ms(t_answer - t0));
        if (t_started) started.push_back(ms(*t_started - t0));
        if (t_finished) loaded.push_back(ms(*t_finished - t0));
    }
    std::printf("runs %d (medians, ms)\n", runs);
    std::printf("arrival -> loopback answer (completion at the cell, kept, cookie set and read back): %.2f\n",
                median(answered));
    std::printf("arrival -> main window starts loading the target: %.2f\n", median(started));
    std::printf("arrival -> main window finished loading the target: %.2f\n", median(loaded));
    std::printf("one round trip to the fake cell: %.2f\n", median(round_trips));
    // The completion asks the cell once: all beyond that round trip is the app's own work.
    std::printf("the app adds to one round trip: %.2f ms (goal: under 30), answer / round trip %.1f x\n",
                median(answered) - median(round_trips), median(answered) / median(round_trips));
    return 0;
}
