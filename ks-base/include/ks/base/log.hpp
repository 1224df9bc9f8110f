#pragma once
// Process-wide structured logging: events with a level, a target (the module path, such as
// "ks_desktop::update"), a lower-case message and named fields, filtered per target and
// written as one line each to standard error.
//
// Use the macros: they test the filter before any field is formatted.
//   KS_INFO("ks_desktop", "starting", {"origin", origin}, {"loopback", port});
#include <fmt/format.h>

#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

namespace ks::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// One name=value field; the value is formatted with fmt's "{}".
struct Field {
    template <class T>
    Field(std::string_view field_name, const T& field_value)
        : name(field_name), value(fmt::format("{}", field_value)) {}
    std::string_view name;
    std::string value;
};

// Reads the filter from KESTRUNE_LOG and colours from NO_COLOR, installs the stderr sink and
// routes GLib (GTK, WebKit) log records through the same filter. Call once, first thing.
void install();

// True when an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target) noexcept;

// Writes one event; callers go through the macros so that filtered events cost nothing.
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// Writes the one event of an exception that its catcher drops and goes on: the fields, then
// `err` with the exception's what(), or `unknown` for one that is not a standard exception.
// Never throws, so a catch block can end with it.
//   catch (...) { ks::log::write_dropped(Level::Warn, target, "...", std::current_exception()); }
void write_dropped(Level level, std::string_view target, std::string_view message, std::exception_ptr error,
                   std::initializer_list<Field> fields = {},
                   std::string_view unknown = "not a standard exception") noexcept;

} // namespace ks::log

#define KS_LOG(level, target, message, ...)                                                                            \
    do {                                                                                                               \
        if (::ks::log::enabled(level, target)) ::ks::log::write(level, target, message, {__VA_ARGS__});                \
    } while (0)
#define KS_ERROR(target, message, ...) KS_LOG(::ks::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KS_WARN(target, message, ...) KS_LOG(::ks::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KS_INFO(target, message, ...) KS_LOG(::ks::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KS_DEBUG(target, message, ...) KS_LOG(::ks::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KS_TRACE(target, message, ...) KS_LOG(::ks::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
