#pragma once
// The sign-in's records in the desktop's shared state: the current attempt and the count of
// attempts handed out.
#include <ks/base/url.hpp>

#include <chrono>
#include <cstddef>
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

// How one organization's sign-ins went, by which requests nobody asked for are paced.
struct Pace {
    ks::url::Url origin;
    // The last completion while nothing has yet told whether the window stayed signed in.
    std::optional<std::chrono::steady_clock::time_point> unsettled;
    // When a page of the organization first finished loading, and first committed (showed,
    // whether or not it ever finishes), after that completion.
    std::optional<std::chrono::steady_clock::time_point> loaded;
    std::optional<std::chrono::steady_clock::time_point> committed;
    // The completions that a page sent straight back to sign-in since the window last stayed
    // signed in.
    std::size_t bounced = 0;
    bool paced = false;
    // When the person last asked for the organization through the app (its failed view's way
    // back to sign-in, a connect), while no request has yet followed; and when a page of the
    // organization first finished loading after that.
    std::optional<std::chrono::steady_clock::time_point> person_asked;
    std::optional<std::chrono::steady_clock::time_point> person_page;
    // When a page of the organization that the person's press led to last sent them out of the
    // app (a sign-out through a provider's page), while no request has yet followed.
    std::optional<std::chrono::steady_clock::time_point> person_left;
};

// The current sign-in attempt and the number of the last attempt handed out (0: none yet).
// Whenever an attempt is present its id equals count. `paces` holds a record for each
// organization whose sign-ins are of interest to the pacing.
struct SignIn {
    std::optional<Attempt> attempt;
    std::uint64_t count = 0;
    std::vector<Pace> paces;
};

} // namespace ks::desktop
