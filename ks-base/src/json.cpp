#include "ks/base/json.hpp"

#include <limits>
#include <set>

namespace ks::json {
namespace {

constexpr std::string_view bom = "\xEF\xBB\xBF";

struct Duplicate {
    std::string name;
};

template <class J>
Result<J, Error> parse_as(std::string_view text, ParseOptions options) {
    using R = Result<J, Error>;
    if (!options.allow_bom && text.starts_with(bom))
        return R(boost::system::in_place_error, Error{"byte-order mark before the value"});
    // One set of member names per open object, innermost last.
    std::vector<std::set<std::string>> open_objects;
    typename J::parser_callback_t callback = [&](int, nlohmann::detail::parse_event_t event, J& parsed) {
        using nlohmann::detail::parse_event_t;
        switch (event) {
        case parse_event_t::object_start: open_objects.emplace_back(); break;
        case parse_event_t::object_end:
            if (!open_objects.empty()) open_objects.pop_back();
            break;
        case parse_event_t::key:
            if (options.refuse_duplicates && !open_objects.empty()) {
                auto name = parsed.template get<std::string>();
                if (!open_objects.back().insert(name).second) throw Duplicate{std::move(name)};
            }
            break;
        default: break;
        }
        return true;
    };
    try {
        // The default parser refuses comments and anything but white space after the value.
        return R(boost::system::in_place_value, J::parse(text.begin(), text.end(), callback, true, false));
    } catch (const Duplicate& d) {
        return R(boost::system::in_place_error, Error{"duplicate member \"" + d.name + "\""});
    } catch (const nlohmann::json::exception& e) {
        return R(boost::system::in_place_error, Error{e.what()});
    }
}

template <class J>
std::string dump_pretty(const J& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
}

template <class J>
std::string dump_compact(const J& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

std::string_view kind_text(Kind kind) {
    switch (kind) {
    case Kind::String: return "a string";
    case Kind::OptionalString: return "a string or null";
    case Kind::Bool: return "a boolean";
    case Kind::Integer: return "an integer";
    case Kind::Unsigned: return "an unsigned integer";
    case Kind::Number: return "a number";
    case Kind::Object: return "an object";
    case Kind::Array: return "an array";
    case Kind::Any:
    case Kind::OptionalAny: return "a value";
    }
    return "a value";
}

bool optional_kind(Kind kind) { return kind == Kind::OptionalString || kind == Kind::OptionalAny; }

bool fits(const Json& v, Kind kind) {
    switch (kind) {
    case Kind::String: return v.is_string();
    case Kind::OptionalString: return v.is_string() || v.is_null();
    case Kind::Bool: return v.is_boolean();
    case Kind::Integer:
        return v.is_number_integer() &&
               (!v.is_number_unsigned() ||
                v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    case Kind::Unsigned: return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    case Kind::Number: return v.is_number();
    case Kind::Object: return v.is_object();
    case Kind::Array: return v.is_array();
    case Kind::Any:
    case Kind::OptionalAny: return true;
    }
    return false;
}

} // namespace

Result<Json, Error> parse(std::string_view text, ParseOptions options) { return parse_as<Json>(text, options); }

Result<OrderedJson, Error> parse_ordered(std::string_view text, ParseOptions options) {
    return parse_as<OrderedJson>(text, options);
}

bool is_array_text(std::string_view text) {
    if (text.starts_with(bom)) return false;
    // Only the shape counts: a SAX pass that builds nothing.
    if (!Json::accept(text.begin(), text.end())) return false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        return c == '[';
    }
    return false;
}

std::string pretty(const Json& value) { return dump_pretty(value); }
std::string pretty(const OrderedJson& value) { return dump_pretty(value); }
std::string compact(const Json& value) { return dump_compact(value); }
std::string compact(const OrderedJson& value) { return dump_compact(value); }

Result<std::vector<const Json*>, Error> read_record(const Json& value, std::span<const FieldSpec> fields,
                                                    std::string_view what) {
    const std::string prefix = std::string(what) + ": ";
    std::vector<const Json*> out;
    out.reserve(fields.size());
    auto check = [&](const FieldSpec& field, const Json* v) -> std::optional<Error> {
        if (v == nullptr || (v->is_null() && optional_kind(field.kind))) {
            if (v == nullptr && !optional_kind(field.kind))
                return Error{prefix + "field \"" + std::string(field.name) + "\" missing"};
            out.push_back(nullptr);
            return std::nullopt;
        }
        if (!fits(*v, field.kind))
            return Error{prefix + "field \"" + std::string(field.name) + "\" must be " + std::string(kind_text(field.kind))};
        out.push_back(v);
        return std::nullopt;
    };
    if (value.is_object()) {
        for (const auto& field : fields) {
            const auto it = value.find(field.name);
            if (auto e = check(field, it == value.end() ? nullptr : &*it)) return *e;
        }
        return out;
    }
    if (value.is_array()) {
        if (value.size() != fields.size())
            return Error{prefix + "expected an array of " + std::to_string(fields.size()) + " elements, got " +
                         std::to_string(value.size())};
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (auto e = check(fields[i], &value[i])) return *e;
        return out;
    }
    return Error{prefix + "expected an object or an array"};
}

} // namespace ks::json
