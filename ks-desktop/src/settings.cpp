/*
 * Turns the desktop settings into pretty JSON text and back, writes them atomically, and reads the
 * saved organization address from disk. A read passes through three steps: the file text, then
 * parse_settings, then parse_address. A missing file, malformed JSON and an unparsable address all
 * give no address, so the caller cannot tell them apart.
 */
#include "ks/desktop/settings.hpp"

#include <ks/base/json.hpp>
#include <ks/desktop/address.hpp>

#include <array>

namespace ks::desktop {

std::string settings_text(const Settings& settings) {
    ks::json::OrderedJson record = ks::json::OrderedJson::object();
    // An absent origin is written as an explicit JSON null rather than left out, so the record
    // always has its one member.
    record["origin"] = settings.origin ? ks::json::OrderedJson(*settings.origin) : ks::json::OrderedJson(nullptr);
    return ks::json::pretty(record);
}

std::optional<Settings> parse_settings(std::string_view text) {
    // "origin" named twice does not read; other members named twice are ignored anyway.
    auto value = ks::json::parse(text);
    if (!value) return std::nullopt;
    // The record is checked against a single field spec, and index 0 below matches that one entry.
    static constexpr std::array<ks::json::FieldSpec, 1> fields{{{"origin", ks::json::Kind::OptionalString}}};
    auto record = ks::json::read_record(*value, fields, "settings");
    if (!record) return std::nullopt;
    Settings settings;
    // A null slot leaves origin empty; otherwise the string is copied out of the JSON value.
    if (const auto* origin = (*record)[0]) settings.origin = origin->get<std::string>();
    return settings;
}

ks::Result<void, ks::files::WriteError> save_settings(const std::filesystem::path& path, const Settings& settings) {
    return ks::files::write_atomic(path, settings_text(settings));
}

std::optional<ks::url::Url> read_saved_address(const std::filesystem::path& path) {
    auto text = ks::files::read_whole(path);
    if (!text) return std::nullopt;
    auto settings = parse_settings(*text);
    if (!settings || !settings->origin) return std::nullopt;
    auto address = parse_address(*settings->origin);
    if (!address) return std::nullopt;
    return *address;
}

} // namespace ks::desktop
