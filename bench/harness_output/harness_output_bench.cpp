// The harness output logger beside a plain read loop over the same output: a child (this
// program again) writes short lines through blocking writes and ends; each run times the reading
// side from the start of the child until its reader stops. Rounds interleave the two readers,
// in turn first, for two ways of writing: one line per write, as a harness that writes each line
// as it comes, and 64 KiB per write. The process watcher runs beside both, so the logger sees the
// harness end as it does in the app. The log filter is the app's default: the lines are DEBUG
// and none is written.
//
//   build/bin/bench_harness_output [rounds] [lines]
#include "block_on.hpp"

#include <ks/base/async.hpp>
#include <ks/base/clock.hpp>
#include <ks/base/log.hpp>
#include <ks/base/process.hpp>
#include <ks/local/sidecar.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t line_size = 46; // with its line feed

// The child's side: `lines` lines of line_size bytes, `per_write` lines per write(2). The text
// is made before the first write, so that the writer costs little beside its writes.
int write_lines(long lines, long per_write) {
    std::string text;
    text.reserve(static_cast<std::size_t>(lines) * line_size);
    std::string line = "harness output line 000000000, a short one";
    line.resize(line_size - 1, '.');
    line += '\n';
    constexpr std::size_t digits = 20; // where the line's number starts
    for (long i = 0; i < lines; ++i) {
        for (long n = i, d = 8; d >= 0; --d, n /= 10) line[digits + static_cast<std::size_t>(d)] = char('0' + n % 10);
        text += line;
    }
    const std::size_t block = static_cast<std::size_t>(per_write) * line_size;
    for (std::size_t off = 0; off < text.size();) {
        const ssize_t n = ::write(1, text.data() + off, std::min(block, text.size() - off));
        if (n <= 0) return 1;
        off += static_cast<std::size_t>(n);
    }
    return 0;
}

double cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Sample {
    double wall_ns = 0; // per line
    double cpu_ns = 0;  // per line, this process's threads
};

enum class Reader { Plain, Logger };

// One run: start the writer, read its whole output with `how`, wait for its end.
Sample run(ks::async::Runtime& runtime, Reader how, long lines, long per_write) {
    ks::process::Options options;
    options.program = "/proc/self/exe";
    options.args = {"--write", std::to_string(lines), std::to_string(per_write)};
    options.environment = ks::process::current_environment();

    const double cpu_before = cpu_seconds();
    const auto begin = Clock::now();
    auto task = [&]() -> asio::awaitable<long> {
        auto ex = co_await asio::this_coro::executor;
        auto spawned = ks::process::spawn(ex, options);
        if (!spawned) std::abort();
        auto [stop_sender, stop_receiver] = ks::async::oneshot<std::monostate>();
        auto [ended_sender, ended_receiver] = ks::async::watch<bool>(false);
        ks::async::spawn(ex,
                         ks::local::sidecar::watch_harness(std::move(spawned->child), std::move(stop_receiver),
                                                           std::move(ended_sender)),
                         "watch_harness");
        long read = 0;
        if (how == Reader::Plain) {
            for (;;) {
                auto line = co_await spawned->out.read_line();
                if (!line || !*line) break;
                ++read;
            }
        } else {
            auto clock = ks::clock::system();
            co_await ks::local::sidecar::log_harness_output(std::move(spawned->out), ended_receiver, clock);
            read = lines;
        }
        co_await ks::local::sidecar::wait_ended(ended_receiver);
        co_return read;
    };
    const long read = ks::test::block_on(runtime.executor(), task());
    const auto wall = std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
    const double cpu = (cpu_seconds() - cpu_before) * 1e9;
    if (read != lines) {
        std::fprintf(stderr, "the plain loop read %ld of %ld lines\n", read, lines);
        std::exit(1);
    }
    return {wall / static_cast<double>(lines), cpu / static_cast<double>(lines)};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--write") return write_lines(std::atol(argv[2]), std::atol(argv[3]));
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    const long lines = argc > 2 ? std::atol(argv[2]) : 300'000;

    // The app's default filter and the app's number of workers.
    ::unsetenv("KESTRUNE_LOG");
    ks::log::install();
    ks::async::Runtime runtime(std::max(2u, std::thread::hardware_concurrency()));
    runtime.start();

    struct Shape {
        const char* name;
        long per_write;
    };
    const Shape shapes[] = {{"one line per write", 1}, {"64 KiB per write", 65536 / line_size}};
    std::printf("%ld lines of %zu bytes, %d rounds, %u workers; medians per line\n", lines, line_size, rounds,
                std::max(2u, std::thread::hardware_concurrency()));
    bool within = true;
    for (const auto& shape : shapes) {
        (void)run(runtime, Reader::Plain, lines / 10, shape.per_write); // warm up
        std::vector<double> plain_wall, plain_cpu, logger_wall, logger_cpu, ratios;
        for (int r = 0; r < rounds; ++r) {
            Sample plain, logger;
            if (r % 2 == 0) {
                plain = run(runtime, Reader::Plain, lines, shape.per_write);
                logger = run(runtime, Reader::Logger, lines, shape.per_write);
            } else {
                logger = run(runtime, Reader::Logger, lines, shape.per_write);
                plain = run(runtime, Reader::Plain, lines, shape.per_write);
            }
            plain_wall.push_back(plain.wall_ns);
            plain_cpu.push_back(plain.cpu_ns);
            logger_wall.push_back(logger.wall_ns);
            logger_cpu.push_back(logger.cpu_ns);
            ratios.push_back(logger.wall_ns / plain.wall_ns);
        }
        const double ratio = median(ratios);
        within = within && ratio <= 1.5;
        std::printf("%-20s plain read loop %8.0f ns wall %8.0f ns cpu | logger %8.0f ns wall %8.0f ns cpu | "
                    "logger/plain %.2fx wall %.2fx cpu\n",
                    shape.name, median(plain_wall), median(plain_cpu), median(logger_wall), median(logger_cpu), ratio,
                    median(logger_cpu) / median(plain_cpu));
    }
    std::printf("the logger within 1.5x of the plain loop per line: %s\n", within ? "yes" : "no");
    runtime.stop();
    runtime.join();
    return 0;
}
