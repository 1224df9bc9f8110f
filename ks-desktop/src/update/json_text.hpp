#pragma once
// How the update settings and the feed name a JSON value in their error texts.
#include <string>

namespace ks::desktop::update {

// Works for both JSON flavours (the settings keep their members' order, the feed does not).
template <class Json>
std::string describe(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
    }
}

} // namespace ks::desktop::update
