/*
 * Sets up process-wide logging. install() reads a per-target level filter from KESTRUNE_LOG,
 * decides on colour from NO_COLOR, creates a stderr sink formatted by LineFormatter and routes
 * GLib's structured log records through glib_writer. Callers ask enabled() with a level and
 * target, then write() or write_dropped() build a payload from the escaped message and name=value
 * fields and hand it to emit, which passes the target as the spdlog logger name. The filter,
 * colour flag and sink are set once under call_once and only read afterwards; until then emit
 * finds no sink and writes nothing.
 */
#include "ks/base/log.hpp"

#include "ks/base/utf8.hpp"

#include <glib.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ks::log {
namespace {

struct Directive {
    std::string target; // empty: every target
    Level level;
};

// most_verbose is the largest level value among the directives, a quick bound that enabled checks
// before scanning.
struct Filter {
    std::vector<Directive> directives;
    int most_verbose = 0; // 0: nothing passes
};

// Fixed once by install(); read without locks afterwards.
Filter g_filter;
// Released by install() after g_filter is set, and acquired by enabled(), so a reader that sees
// the bound also sees the filter.
std::atomic<int> g_max_level{0};
bool g_colour = false;
std::shared_ptr<spdlog::sinks::sink> g_sink;

// Case-insensitive: "WARN" reads as Warn, while "warning" is refused.
std::optional<Level> parse_level(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "error") return Level::Error;
    if (lower == "warn") return Level::Warn;
    if (lower == "info") return Level::Info;
    if (lower == "debug") return Level::Debug;
    if (lower == "trace") return Level::Trace;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    // Blanks are cut from both ends only: "  a b \t" becomes "a b".
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

bool valid_utf8(std::string_view s) {
    // The variable must hold text; g_utf8_validate also refuses overlong forms and surrogates.
    return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

// A comma-separated list of "level" or "target=level"; none when any piece does not read.
std::optional<std::vector<Directive>> parse_directives(std::string_view text) {
    // "info, ks_net=trace,," gives a default directive at Info and one for ks_net at Trace, with
    // empty pieces skipped, while "ks=loud" makes the whole list none. Empty or all-blank text
    // gives an empty list rather than none, so the default is not applied and no event passes.
    std::vector<Directive> out;
    while (true) {
        const auto comma = text.find(',');
        const auto piece = trim(text.substr(0, comma));
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            if (eq == std::string_view::npos) {
                const auto level = parse_level(piece);
                if (!level) return std::nullopt;
                out.push_back({{}, *level});
            } else {
                const auto target = trim(piece.substr(0, eq));
                const auto level = parse_level(trim(piece.substr(eq + 1)));
                if (target.empty() || !level) return std::nullopt;
                out.push_back({std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

Filter read_filter() {
    Filter filter;
    const char* raw = std::getenv("KESTRUNE_LOG");
    std::optional<std::vector<Directive>> directives;
    if (raw != nullptr && valid_utf8(raw)) directives = parse_directives(raw);
    // The default applies when the variable is unset, not valid UTF-8, or has a piece that does
    // not read.
    if (!directives) directives = std::vector<Directive>{{"ks_desktop", Level::Info}};
    filter.directives = std::move(*directives);
    for (const auto& d : filter.directives)
        filter.most_verbose = std::max(filter.most_verbose, static_cast<int>(d.level));
    return filter;
}

// Picks the directive with the longest target that is a string prefix of the event's target; an
// empty target matches everything. With "warn,ks_desktop=debug", a Debug event for
// "ks_desktop_net" is judged by the ks_desktop directive and passes.
bool passes(const Filter& filter, Level level, std::string_view target) noexcept {
    const Directive* best = nullptr;
    for (const auto& d : filter.directives) {
        // Several directives for the same target: the later one decides.
        if (target.starts_with(d.target) && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
    }
    // The event passes when its level value does not exceed the chosen directive's; with no
    // matching directive it is refused.
    return best != nullptr && static_cast<int>(level) <= static_cast<int>(best->level);
}

// Every text is five characters wide, so the columns after it line up.
constexpr std::string_view level_text(Level level) {
    switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    }
    return "     ";
}

constexpr std::string_view level_colour(Level level) {
    switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    }
    return "";
}

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view italic = "\x1b[3m";
constexpr std::string_view reset = "\x1b[0m";

// critical folds into Error; trace and any other value become Trace.
Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::debug: return Level::Debug;
    default: return Level::Trace;
    }
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    }
    return spdlog::level::trace;
}

// "2026-01-31T09:05:07.123456Z  INFO target: message name=value", the target taken from the
// message's logger name and the fields already part of the payload.
class LineFormatter final : public spdlog::formatter {
public:
    explicit LineFormatter(bool colour) : colour_(colour) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        using namespace std::chrono;
        const auto since_epoch = msg.time.time_since_epoch();
        // The time is split into whole seconds and a microsecond remainder for the fractional
        // field.
        const auto secs = duration_cast<seconds>(since_epoch);
        auto micros = duration_cast<microseconds>(since_epoch - secs).count();
        std::time_t t = static_cast<std::time_t>(secs.count());
        // duration_cast truncates toward zero: half a second before the epoch gives 0 s and
        // -500000 µs, adjusted here to 500000 µs and t = -1, i.e. 23:59:59.500000 on the previous
        // day.
        if (micros < 0) { // times before 1970 round toward the earlier second
            micros += 1'000'000;
            --t;
        }
        std::tm tm{};
        // gmtime_r gives UTC, which is why the stamp ends in Z.
        gmtime_r(&t, &tm);
        const Level level = from_spdlog(msg.level);
        auto out = std::back_inserter(dest);
        if (colour_) fmt::format_to(out, "{}", dim);
        fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
        if (colour_)
            fmt::format_to(out, "{} {}{}{} {}{}:{} ", reset, level_colour(level), level_text(level), reset, dim,
                           std::string_view(msg.logger_name.data(), msg.logger_name.size()), reset);
        else
            fmt::format_to(out, " {} {}: ", level_text(level),
                           std::string_view(msg.logger_name.data(), msg.logger_name.size()));
        // The payload is appended unchanged; the callers have already escaped it.
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }

    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(colour_); }

private:
    bool colour_;
};

// Goes straight to the sink and does no filtering of its own; the target reaches the formatter as
// the logger name.
void emit(Level level, std::string_view target, std::string_view payload) {
    if (!g_sink) return;
    spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                                 to_spdlog(level), spdlog::string_view_t(payload.data(), payload.size()));
    g_sink->log(msg);
}

// Code points past ASCII that a terminal acts on: the C1 controls (U+009B is a CSI) and the
// bidirectional embeddings, overrides and isolates, which reorder what follows on the line.
bool terminal_control(char32_t c) {
    // Covers U+0080 to U+009F, U+202A to U+202E and U+2066 to U+2069.
    return (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Values often come from outside (URLs, a child's output, peers' error texts): control
// characters are written as escapes, so that an event stays one line and cannot send
// sequences to the terminal. Bytes that are not UTF-8 stay as they are.
void append_escaped(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t next = i;
            // On success decode moves next past the whole sequence.
            const auto point = ks::utf8::decode(text, next);
            if (!point) {
                // A byte that does not start valid UTF-8 is copied alone, and decoding restarts at
                // the following byte.
                out.push_back(text[i++]);
            } else if (terminal_control(*point)) {
                out.append(fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*point)));
                i = next;
            } else {
                out.append(text.substr(i, next - i));
                i = next;
            }
            continue;
        }
        // Printable ASCII and tab are kept; DEL and the other C0 controls are written as hex
        // escapes, e.g. byte 0x07 as \x07.
        if ((c >= 0x20 && c != 0x7F) || c == '\t') {
            out.push_back(text[i]);
        } else if (c == '\n') {
            out.append("\\n");
        } else if (c == '\r') {
            out.append("\\r");
        } else {
            out.append(fmt::format("\\x{:02x}", c));
        }
        ++i;
    }
}

// The name is appended unescaped; only the value goes through append_escaped. With colour on, the
// markers become part of the payload itself.
void append_field(std::string& payload, std::string_view name, std::string_view value) {
    payload.push_back(' ');
    if (g_colour) {
        payload.append(italic).append(name).append(reset).append(dim).append("=").append(reset);
    } else {
        payload.append(name).push_back('=');
    }
    append_escaped(payload, value);
}

// GLib, GTK and WebKit records: the log domain is the target.
GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
    // Flags with no error, critical, warning, message or info bit, debug among them, are logged at
    // Debug.
    Level level = Level::Debug;
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        level = Level::Error;
    else if (flags & G_LOG_LEVEL_WARNING)
        level = Level::Warn;
    else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
        level = Level::Info;

    std::string_view domain = "glib";
    std::string_view message;
    for (gsize i = 0; i < n_fields; ++i) {
        const std::string_view key = fields[i].key;
        // Fields without a value are skipped; a record with no MESSAGE logs an empty payload.
        if (fields[i].value == nullptr) continue;
        const auto* value = static_cast<const char*>(fields[i].value);
        // A negative length marks a NUL-terminated value, as GLib's GLogField defines it.
        const std::string_view text = fields[i].length < 0
                                          ? std::string_view(value)
                                          : std::string_view(value, static_cast<std::size_t>(fields[i].length));
        if (key == "GLIB_DOMAIN")
            domain = text;
        else if (key == "MESSAGE")
            message = text;
    }
    if (enabled(level, domain)) {
        std::string payload;
        append_escaped(payload, message);
        emit(level, domain, payload);
    }
    // Reported as handled even when filtered out, so GLib does not write the record itself.
    return G_LOG_WRITER_HANDLED;
}

} // namespace

void install() {
    static std::once_flag once;
    // call_once makes later calls no-ops, and a thread calling concurrently waits until setup is
    // done.
    std::call_once(once, [] {
        g_filter = read_filter();
        const char* no_colour = std::getenv("NO_COLOR");
        // Colour stays on unless NO_COLOR is set, non-empty and valid UTF-8.
        g_colour = !(no_colour != nullptr && no_colour[0] != '\0' && valid_utf8(no_colour));
        auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        sink->set_formatter(std::make_unique<LineFormatter>(g_colour));
        g_sink = std::move(sink);
        g_max_level.store(g_filter.most_verbose, std::memory_order_release);
        // The GLib writer is installed last, so GLib records only arrive once the sink exists.
        g_log_set_writer_func(glib_writer, nullptr, nullptr);
    });
}

bool enabled(Level level, std::string_view target) noexcept {
    // Cheap bound first: most events are more verbose than any directive allows.
    if (static_cast<int>(level) > g_max_level.load(std::memory_order_acquire)) return false;
    return passes(g_filter, level, target);
}

// Does not check enabled() itself; the filter applies only where the caller asks first.
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    std::string payload;
    append_escaped(payload, message);
    for (const auto& f : fields) append_field(payload, f.name, f.value);
    emit(level, target, payload);
}

// Nothing may escape: the filter check, formatting and writing all run inside the outer try.
void write_dropped(Level level, std::string_view target, std::string_view message, std::exception_ptr error,
                   std::initializer_list<Field> fields, std::string_view unknown) noexcept {
    try {
        if (!enabled(level, target)) return;
        // Stays the unknown text when error is null or holds something that is not a
        // std::exception.
        std::string err(unknown);
        try {
            if (error) std::rethrow_exception(error);
        } catch (const std::exception& e) {
            err = e.what();
        } catch (...) {
        }
        std::string payload;
        append_escaped(payload, message);
        for (const auto& f : fields) append_field(payload, f.name, f.value);
        // The error text always comes last, after the caller's fields.
        append_field(payload, "err", err);
        emit(level, target, payload);
    } catch (...) {
        // The log itself failed; nothing is left to tell.
    }
}

} // namespace ks::log
