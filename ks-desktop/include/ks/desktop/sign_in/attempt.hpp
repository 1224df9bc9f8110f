#pragma once
// The sign-in's records in the desktop's shared state: the current attempt and the count of
// attempts handed out.
#include <ks/base/url.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ks::desktop {

// A sign-in attempt whose start request is on its way to the cell.
struct Beginning {
    ks::url::Url login; // the intercepted login URL the attempt works from
    std::uint64_t id = 0;
};

// A sign-in attempt waiting for the user to finish in the system browser.
struct Waiting {
    ks::url::Url origin; // the organization's origin taken from the login URL
    ks::url::Url login;  // the login URL the attempt was begun with
    std::string sign_in; // the cell's sign-in cookie value; never logged
    std::chrono::steady_clock::time_point started;
    std::uint64_t id = 0;
};

using Attempt = std::variant<Beginning, Waiting>;

// A sign-in that completed: the organization's origin and when.
struct Completed {
    ks::url::Url origin;
    std::chrono::steady_clock::time_point at;
};

// The current sign-in attempt and the number of the last attempt handed out (0: none yet).
// Whenever an attempt is present its id equals count. `completed` holds the recent completions,
// by which requests nobody asked for are paced.
struct SignIn {
    std::optional<Attempt> attempt;
    std::uint64_t count = 0;
    std::vector<Completed> completed;
};

} // namespace ks::desktop
