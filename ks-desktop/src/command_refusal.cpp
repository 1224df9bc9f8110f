/*
 * Turns a refusal reason into a stable text code and builds the JSON objects that report a
 * refusal. write_refused gives the command form, reason then detail; Refused::to_json uses that
 * form for the Command shape and otherwise writes reason then origin. A missing text is written as
 * JSON null, and ordered_json keeps keys in insertion order, so reason always comes first.
 */
#include "ks/desktop/command_refusal.hpp"

namespace ks::desktop {

std::string_view reason_code(Reason reason) noexcept {
    switch (reason) {
    case Reason::Empty: return "empty";
    case Reason::Invalid: return "invalid";
    case Reason::Insecure: return "insecure";
    case Reason::Unreachable: return "unreachable";
    case Reason::NotAnOrganization: return "not-an-organization";
    case Reason::SignedOut: return "signed-out";
    case Reason::NotAFolder: return "not-a-folder";
    case Reason::Taken: return "taken";
    case Reason::AgentOff: return "agent-off";
    }
    // A value outside the named enumerators falls back to "invalid", so the code is never empty.
    return "invalid";
}

namespace {

void write_reason(nlohmann::ordered_json& object, Reason reason) {
    object["reason"] = std::string(reason_code(reason));
}

void write_optional_text(nlohmann::ordered_json& object, const char* key, const std::optional<std::string>& text) {
    // An absent text still writes the key, with null, so readers always find it present.
    object[key] = text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

} // namespace

nlohmann::ordered_json write_refused(Reason reason, const std::optional<std::string>& detail) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    write_reason(object, reason);
    write_optional_text(object, "detail", detail);
    return object;
}

nlohmann::ordered_json Refused::to_json() const {
    if (shape == Shape::Command) return write_refused(reason, text);
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    write_reason(object, reason);
    write_optional_text(object, "origin", text);
    return object;
}

} // namespace ks::desktop
