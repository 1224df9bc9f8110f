#pragma once
// The shell's error: a display text. Every fallible shell operation yields Result<T, Error>.
#include <ks/base/result.hpp>

#include <boost/assert/source_location.hpp>

#include <stdexcept>
#include <string>
#include <utility>

namespace ks::shell {

// Made from a literal (Error{"the window is gone"}) or from any text with Error::of(text).
// Deliberately not constructible from std::string: that keeps Result<std::string> and
// Result<std::filesystem::path> implicitly constructible from their values.
class Error {
public:
    Error() = default;
    Error(const char* message) : text_(message) {}
    static Error of(std::string message) {
        Error e;
        e.text_ = std::move(message);
        return e;
    }

    const std::string& message() const noexcept { return text_; }
    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string text_;
};

// Thrown by Result::value() on an error.
class ShellException : public std::runtime_error {
public:
    explicit ShellException(const Error& e) : std::runtime_error(e.message()) {}
};

// Found by boost::system::result through argument-dependent lookup.
[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
    throw ShellException(e);
}

template <class T>
using Result = ks::Result<T, Error>;

// The error of every request made to a window that has been closed.
inline Error window_gone() {
    return Error("the window is gone");
}

} // namespace ks::shell
