#pragma once
// The model-credential grant: checks the harness's session id, reads the main window's
// session token, answers from the connection's grant cache or asks the organization.
#include <ks/base/result.hpp>
#include <ks/local/grant.hpp>
#include <ks/local/service.hpp>

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <variant>

namespace ks::local {

struct GrantError {
    struct UnknownSession {
        std::string id;
    };
    struct NotSignedIn {};
    struct Refused {
        std::string text;
    }; // "<code> <reason>: <body>"
    struct Unreachable {
        std::string text;
    }; // the client's error text
    std::variant<UnknownSession, NotSignedIn, Refused, Unreachable> kind;

    // The reply's (and the log line's) text.
    std::string message() const;
    // The local API's status for it: 400, 401 or 502.
    unsigned status() const;
    // True for the failures of the organization, which are logged.
    bool logged() const;
};

// Path of the organization's route, joined to its origin.
inline constexpr std::string_view model_credential_path = "/api/desktop/model-credential";

// Grants a model credential for the harness's session id on this connection.
boost::asio::awaitable<ks::Result<Granted, GrantError>> grant_model_credential(Connection& connection,
                                                                               std::string session_id);

} // namespace ks::local
