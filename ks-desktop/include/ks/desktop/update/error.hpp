#pragma once
// The update code's error: a display text, the `err` field of the update's log lines.
#include <ks/base/result.hpp>

#include <boost/assert/source_location.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace ks::desktop::update {

class Error {
public:
    Error() = default;
    // Explicit, so no text becomes an error unseen. A Result<std::string> still cannot tell its
    // value from its error by type: it takes its value with boost::system::in_place_value.
    explicit Error(std::string text, std::optional<unsigned> status = std::nullopt)
        : text_(std::move(text)), status_(status) {}

    const std::string& message() const noexcept { return text_; }
    // The answer's status when a request failed after its head had arrived (a body cut short or
    // over its bound); none when no answer came or the failure is not a request's.
    std::optional<unsigned> status() const noexcept { return status_; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string text_;
    std::optional<unsigned> status_;
};

template <class T>
using Result = ks::Result<T, Error>;

// Found by boost::system::result through argument-dependent lookup.
[[noreturn]] inline void throw_exception_from_error(const Error& error, const boost::source_location&) {
    throw std::runtime_error(error.message());
}

} // namespace ks::desktop::update
