// The fuzz targets' main in the ordinary build, in place of libFuzzer: a target's seeds, then a
// fixed series of inputs made from them by small mutations, through its LLVMFuzzerTestOneInput.
// The random generator has a fixed seed, so a run repeats. An input that ends the program (a
// crash, an abort, more than 10 s) is named on stderr with its bytes before the program dies.
// The run fails unless it fed as many seeds as the caller counted in the folder, so that seeds
// that are not read cannot pass as a run on them.
// Usage: fuzz_<target> <seed folder> <number of mutated inputs> <number of files in the folder>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using namespace std::string_view_literals;

// As the fuzz build's -max_len.
constexpr std::size_t max_len = 4096;
// Longer than any target takes for one input (the loopback target gives up after 3 s).
constexpr unsigned input_seconds = 10;
// Tokens the readers split on or decode, so that an insertion often makes a new structure or
// escape, not only new text.
constexpr std::array tokens{
    "{"sv,   "}"sv,    "["sv,  "]"sv, "\""sv, ":"sv,  ","sv, "\\"sv,  "\\\""sv,     "\\\\"sv, "\\u0000"sv, "\\ud800"sv,
    "\\n"sv, "\r\n"sv, "\n"sv, " "sv, "\t"sv, "\0"sv, "%"sv, "%00"sv, "%zz"sv,      "?"sv,    "&"sv,       "="sv,
    "/"sv,   "@"sv,    "."sv,  "-"sv, "0"sv,  "9"sv,  "e"sv, "+"sv,   "\xc3\xa9"sv, "\xff"sv,
};

struct Seed {
    std::string name;
    std::string bytes;
};

// What the signal handler reports: set before each input, read only while it runs.
struct Current {
    std::size_t number = 0;
    const char* seed = "";
    bool mutated = false;
    const std::string* bytes = nullptr;
};
Current current;

// Only async-signal-safe calls from here to on_fatal.
void put(std::string_view text) {
    while (!text.empty()) {
        const auto n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void put_number(std::size_t n) {
    char digits[24];
    auto at = sizeof digits;
    do {
        digits[--at] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    put({digits + at, sizeof digits - at});
}

// Printable ASCII as it is, every other byte and the backslash as \xHH.
void put_escaped(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    char out[512];
    std::size_t used = 0;
    for (const unsigned char c : bytes) {
        if (used + 4 > sizeof out) {
            put({out, used});
            used = 0;
        }
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out[used++] = static_cast<char>(c);
        } else {
            out[used++] = '\\';
            out[used++] = 'x';
            out[used++] = hex[c >> 4];
            out[used++] = hex[c & 0x0F];
        }
    }
    put({out, used});
}

std::string_view signal_name(int signal) {
    switch (signal) {
    case SIGABRT: return "SIGABRT";
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGALRM: return "SIGALRM (a time-out)";
    default: return "a signal";
    }
}

void on_fatal(int signal) {
    put("input ");
    put_number(current.number);
    put(current.mutated ? " (mutated from seed " : " (seed ");
    put(current.seed);
    put(") ended the program with ");
    put(signal_name(signal));
    put("; its bytes, escaped:\n");
    if (current.bytes) put_escaped(*current.bytes);
    put("\n");
    // The handler is reset on entry: the signal's own action ends the program.
    ::raise(signal);
}

void catch_fatal_signals() {
    struct sigaction action {};
    action.sa_handler = on_fatal;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGALRM}) sigaction(signal, &action, nullptr);
}

// The seeds of a folder, in the order of their names; each at most max_len bytes.
std::vector<Seed> read_seeds(const std::filesystem::path& folder) {
    std::vector<Seed> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes(max_len + 1, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (in.bad()) throw std::runtime_error("cannot read " + entry.path().string());
        bytes.resize(static_cast<std::size_t>(in.gcount()));
        if (bytes.size() > max_len) throw std::runtime_error(entry.path().string() + " is over 4096 bytes");
        seeds.push_back({entry.path().filename().string(), std::move(bytes)});
    }
    if (seeds.empty()) throw std::runtime_error(folder.string() + " holds no seeds");
    std::sort(seeds.begin(), seeds.end(), [](const Seed& a, const Seed& b) { return a.name < b.name; });
    return seeds;
}

// A uniform-enough pick below n (n > 0) straight from the generator, whose sequence the standard
// fixes; the library's distributions may differ between library versions.
std::size_t pick(std::mt19937& random, std::size_t n) {
    return static_cast<std::size_t>(random() % n);
}

// One to four edits of a seed: a bit flipped, a token or any byte inserted, a few bytes
// erased, a piece repeated (deeper nesting, longer lists), the tail of another seed joined, the
// rest cut off.
std::string mutate(const std::vector<Seed>& seeds, std::size_t seed, std::mt19937& random) {
    std::string bytes = seeds[seed].bytes;
    for (auto edits = 1 + pick(random, 4); edits > 0; --edits) {
        const auto at = pick(random, bytes.size() + 1);
        switch (pick(random, 7)) {
        case 0:
            if (at < bytes.size()) bytes[at] = static_cast<char>(bytes[at] ^ (1 << pick(random, 8)));
            break;
        case 1: bytes.insert(at, tokens[pick(random, tokens.size())]); break;
        case 2: bytes.insert(at, 1, static_cast<char>(pick(random, 256))); break;
        case 3: bytes.erase(at, 1 + pick(random, 8)); break;
        case 4: {
            const auto from = pick(random, bytes.size() + 1);
            const auto length = pick(random, std::min<std::size_t>(bytes.size() - from, 64) + 1);
            const auto piece = bytes.substr(from, length);
            for (auto times = 1 + pick(random, 8); times > 0; --times) bytes.insert(at, piece);
            break;
        }
        case 5: {
            const auto& other = seeds[pick(random, seeds.size())].bytes;
            bytes = bytes.substr(0, at) + other.substr(pick(random, other.size() + 1));
            break;
        }
        default: bytes.resize(at); break;
        }
    }
    if (bytes.size() > max_len) bytes.resize(max_len);
    return bytes;
}

void run_one(const std::string& bytes) {
    current.bytes = &bytes;
    ::alarm(input_seconds);
    (void)LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ::alarm(0);
}

// A whole decimal number, or nothing.
std::optional<std::size_t> number_of(std::string_view text) {
    std::size_t n = 0;
    const auto end = text.data() + text.size();
    if (text.empty() || std::from_chars(text.data(), end, n).ptr != end) return std::nullopt;
    return n;
}

} // namespace

int main(int argc, char** argv) {
    const auto count = argc == 4 ? number_of(argv[2]) : std::nullopt;
    const auto files = argc == 4 ? number_of(argv[3]) : std::nullopt;
    if (!count || !files) {
        std::cerr << "usage: " << argv[0]
                  << " <seed folder> <number of mutated inputs> <number of files in the folder>\n";
        return 2;
    }
    std::vector<Seed> seeds;
    try {
        seeds = read_seeds(argv[1]);
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << "\n";
        return 2;
    }
    catch_fatal_signals();
    const auto start = std::chrono::steady_clock::now();
    std::size_t number = 0;
    std::size_t fed = 0;
    for (const auto& seed : seeds) {
        current = {number++, seed.name.c_str(), false, nullptr};
        run_one(seed.bytes);
        ++fed;
    }
    std::mt19937 random(1);
    for (std::size_t i = 0; i < *count; ++i) {
        const auto seed = pick(random, seeds.size());
        const auto bytes = mutate(seeds, seed, random);
        current = {number++, seeds[seed].name.c_str(), true, nullptr};
        run_one(bytes);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::cout << fed << " seeds and " << *count << " mutated inputs in " << took.count() << " s\n";
    if (fed != *files) {
        std::cerr << argv[0] << ": fed " << fed << " seeds, but " << argv[1] << " holds " << *files << " files\n";
        return 1;
    }
    return 0;
}
