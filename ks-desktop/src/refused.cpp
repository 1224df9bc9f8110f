/*
 * Turns a refusal into the JSON the page receives. reason_code gives each Reason its fixed text
 * code. write_refused builds {reason, detail}. Refused::to_json picks that form for the command
 * shape and otherwise writes the text under origin.
 */
#include "ks/desktop/refused.hpp"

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
    // A value outside the listed enumerators falls back to the "invalid" code.
    return "invalid";
}

namespace {

void write_reason(nlohmann::json& object, Reason reason) { object["reason"] = std::string(reason_code(reason)); }

void write_optional_text(nlohmann::json& object, const char* key, const std::optional<std::string>& text) {
    // An absent text is written as JSON null, so the key is always present.
    object[key] = text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

} // namespace

nlohmann::json write_refused(Reason reason, const std::optional<std::string>& detail) {
    nlohmann::json object = nlohmann::json::object();
    write_reason(object, reason);
    write_optional_text(object, "detail", detail);
    return object;
}

nlohmann::json Refused::to_json() const {
    // Command refusals carry their text as detail; every other shape carries it as origin.
    if (shape == Shape::Command) return write_refused(reason, text);
    nlohmann::json object = nlohmann::json::object();
    write_reason(object, reason);
    write_optional_text(object, "origin", text);
    return object;
}

} // namespace ks::desktop
