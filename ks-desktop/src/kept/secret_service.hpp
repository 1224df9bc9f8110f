#pragma once
// The kept sign-ins' items in the Secret Service, through libsecret: one item per organization
// in the default collection, under the application's schema, found by the attributes
// `service` (the application identifier) and `origin` (the organization address's text).
//
// Each function blocks its thread until the service answers, but never longer than its bounds:
// the service's answers have a deadline, after which a service that hangs is given up; a
// prompt that the service shows (to unlock a keyring, or to create one) waits for the person,
// as long as the prompt's own bound. Past either bound, or when the person dismisses the prompt,
// the call fails as a platform failure that says which; a change (a store, a delete) that went
// out and got no answer by the deadline fails as unanswered. They run
// libsecret on a private main context of the calling thread, so they touch no other thread's
// loop; callers use the blocking pool, never the runtime or the GTK thread. Any number of
// threads may call them at once. They share one handle on the service with its encryption
// session, opened by the first call and opened anew when the service has gone or started
// anew since (that call then runs once more). No fallback: a value goes to the default collection or
// nowhere, never to the session collection or a file.
#include <ks/base/result.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace ks::desktop::kept {

enum class ErrorKind {
    NoEntry,         // no item for the organization
    NoStorageAccess, // no session bus, or no Secret Service on it
    PlatformFailure, // locked, prompt dismissed or unanswered, no answer by the deadline, any other error
    Unanswered,      // a change was asked for, but the service's answer did not come by the deadline: a
                     // service that answers late may still have carried it out
    Undecodable,     // a value that is not UTF-8 text
    TooLong,         // a value over its limit
};

class Error {
public:
    Error() = default; // for Result, which asks for one
    Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    ErrorKind kind() const noexcept { return kind_; }
    // The display text, for the `err` field; it never holds a secret.
    const std::string& message() const noexcept { return text_; }

private:
    ErrorKind kind_ = ErrorKind::PlatformFailure;
    std::string text_;
};

namespace secret_service {

// How long the service may take to answer (counted afresh after each prompt), and how long a
// person may take with a prompt that the service shows.
struct Bounds {
    std::chrono::milliseconds answer;
    std::chrono::milliseconds prompt;
};

// The secret bytes kept for the organization, as stored (not checked to be text).
[[nodiscard]] ks::Result<std::string, Error> lookup(std::string_view origin, const Bounds& bounds);

// Creates or replaces the organization's item in the default collection; the secret is stored
// as given, with the content type of text.
[[nodiscard]] ks::Result<void, Error> store(std::string_view origin, std::string_view secret, const Bounds& bounds);

// Deletes the organization's item; no_entry when there is none.
[[nodiscard]] ks::Result<void, Error> clear(std::string_view origin, const Bounds& bounds);

} // namespace secret_service
} // namespace ks::desktop::kept
