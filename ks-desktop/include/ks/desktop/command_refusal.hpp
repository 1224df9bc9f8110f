#pragma once
// The refusal a command of the app's page answers with: {reason, origin} for connect,
// {reason, detail} for every other command. The page reads `reason` and picks its text;
// the bridge's own failures (unknown command, bad argument) are plain strings without one.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace ks::desktop {

enum class Reason {
    Empty,             // connect: nothing was typed
    Invalid,           // connect: no acceptable organization address
    Insecure,          // connect: plain http to a host that is not local
    Unreachable,       // connect: no answer; folder commands: the save or the request failed
    NotAnOrganization, // connect: /auth/providers was no 2xx JSON array
    SignedOut,         // folder commands: no organization or no session
    NotAFolder,        // bind_folder: the chosen path is no folder
    Taken,             // bind_folder: the folder belongs to another project
    AgentOff,          // open_agent: the agent has no page yet
};

// The kebab-case code the page reads ("not-an-organization").
std::string_view reason_code(Reason reason) noexcept;

struct Refused {
    enum class Shape { Connect, Command };

    Shape shape = Shape::Command;
    Reason reason = Reason::Invalid;
    // origin (connect shape) or detail (command shape); null when none.
    std::optional<std::string> text;

    // {reason, origin}
    static Refused connect(Reason reason, std::optional<std::string> origin = std::nullopt) {
        return {Shape::Connect, reason, std::move(origin)};
    }
    // {reason, detail}
    static Refused command(Reason reason, std::optional<std::string> detail = std::nullopt) {
        return {Shape::Command, reason, std::move(detail)};
    }

    // The JSON object handed to the page as the failure of its call.
    nlohmann::ordered_json to_json() const;

    friend bool operator==(const Refused&, const Refused&) = default;
};

// The command shape: reason, then detail (null without a text).
nlohmann::ordered_json write_refused(Reason reason, const std::optional<std::string>& detail);

} // namespace ks::desktop
