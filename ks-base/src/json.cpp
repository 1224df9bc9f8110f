/*
 * Parses JSON text into nlohmann values and reads fixed-shape records out of them. parse hands the
 * text to parse_as, which refuses a leading byte-order mark unless allowed, clears the caller's
 * repeated flag and runs Builder through a strict sax_parse. Builder enforces the nesting limit
 * and the policy for repeated member names, and its error text becomes the Error on failure.
 * is_array_text runs ShapeCheck, which builds nothing, only to learn whether the top value is an
 * array. read_record matches a parsed object or array against FieldSpecs and returns pointers into
 * the value in field order.
 */
#include "ks/base/json.hpp"

#include <limits>
#include <set>
#include <type_traits>
#include <utility>

namespace ks::json {
namespace {

constexpr std::string_view bom = "\xEF\xBB\xBF";

// Builds the value from the parser's events, keeping the depth and the repeated names in hand
// (nlohmann's own builders can do neither without a second pass).
template <class J>
class Builder {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;
    using object_t = typename J::object_t;
    using array_t = typename J::array_t;
    // True when J's object type is not Json's, i.e. for the insertion-ordered object, which key()
    // treats as a sequence of pairs, appending with emplace_back and tracking names in a set.
    static constexpr bool ordered = !std::is_same_v<object_t, typename Json::object_t>;

    // Only a reference is kept, so the options must outlive the builder; parse_as passes its own
    // by-value copy, which lives for the whole parse.
    explicit Builder(const ParseOptions& options) : options_(options) {}

    // Complete only after sax_parse has returned true.
    J root;
    // Set by whichever handler stops the parse by returning false.
    std::string error;

    // Every scalar event goes through scalar(), which puts the value in the open container, or in
    // root when none is open.
    bool null() { return scalar(J(nullptr)); }
    bool boolean(bool v) { return scalar(J(v)); }
    bool number_integer(number_integer_t v) { return scalar(J(v)); }
    bool number_unsigned(number_unsigned_t v) { return scalar(J(v)); }
    bool number_float(number_float_t v, const string_t&) { return scalar(J(v)); }
    bool string(string_t& v) { return scalar(J(std::move(v))); }
    bool binary(binary_t&) { return false; } // never produced by JSON text
    // Container events push and pop frames on open_; the container itself is placed at once, and
    // its children are written into it through the frame's pointer.
    bool start_object(std::size_t) { return open(J::value_t::object); }
    bool start_array(std::size_t) { return open(J::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Makes or finds the member's slot, and the following value event writes there through slot_.
    // For a repeated name the slot is the existing member, so under a policy that neither refuses
    // nor makes the member unreadable, the later value replaces the earlier one.
    bool key(string_t& name) {
        auto& top = open_.back();
        auto& object = top.value->template get_ref<object_t&>();
        bool repeated = false;
        if constexpr (ordered) {
            // The ordered object looks names up one by one: a set keeps long objects linear.
            repeated = !top.names.insert(name).second;
            if (repeated) {
                // The name is already present, so operator[] finds the existing member instead of
                // adding one.
                slot_ = &object[name];
            } else {
                object.emplace_back(std::move(name), J());
                // Pointers into a container stay valid, because the container grows again only
                // after the child placed through this pointer is complete.
                slot_ = &object.back().second;
            }
        } else {
            // A key not inserted is left as it was, for the message below.
            auto [it, inserted] = object.try_emplace(std::move(name));
            repeated = !inserted;
            slot_ = &it->second;
        }
        if (repeated) {
            // The caller's flag is set whatever the policy, even when the parse is then refused.
            if (options_.repeated) *options_.repeated = true;
            if (options_.duplicates == Duplicates::Refuse) {
                // name still holds the text: the ordered branch did not move it, and try_emplace
                // leaves its argument untouched when nothing is inserted.
                error = "duplicate member \"" + name + "\"";
                return false;
            }
            // Under Unreadable the next value, scalar or container, becomes a discarded value once
            // complete. For {"a":1,"a":2} member a ends up discarded, and read_record then reports
            // it as given twice.
            discard_next_ = options_.duplicates == Duplicates::Unreadable;
        }
        return true;
    }

    // The library's exception text becomes the error.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error = e.what();
        return false;
    }

private:
    // One frame per open container; names is filled only in ordered mode.
    struct Open {
        J* value;
        bool discard; // a repeated member: unreadable once complete
        std::set<std::string> names;
    };

    // Returns where the value now lives: root at the top, the new last element in an array, or the
    // slot chosen by the preceding key in an object.
    J* place(J&& v) {
        if (open_.empty()) {
            root = std::move(v);
            return &root;
        }
        J* top = open_.back().value;
        if (top->is_array()) {
            auto& array = top->template get_ref<array_t&>();
            array.push_back(std::move(v));
            return &array.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }

    bool scalar(J&& v) {
        J* at = place(std::move(v));
        // exchange clears the flag, so only the one value after the repeated key is affected.
        if (std::exchange(discard_next_, false)) *at = J(J::value_t::discarded);
        return true;
    }

    bool open(typename J::value_t type) {
        // Refuses the container that would make open_ exceed max_depth frames, so at most
        // max_depth levels of nesting are accepted.
        if (open_.size() >= max_depth) {
            error = "nesting deeper than " + std::to_string(max_depth) + " levels";
            return false;
        }
        // The discard is kept on the frame instead of applied now, since the children still need a
        // real container to go into.
        const bool discard = std::exchange(discard_next_, false);
        open_.push_back(Open{place(J(type)), discard, {}});
        return true;
    }

    bool close() {
        J* value = open_.back().value;
        const bool discard = open_.back().discard;
        open_.pop_back();
        // Applied after the children are built, so the whole subtree is replaced.
        if (discard) *value = J(J::value_t::discarded);
        return true;
    }

    const ParseOptions& options_;
    std::vector<Open> open_;
    J* slot_ = nullptr;
    bool discard_next_ = false;
};

template <class J>
Result<J, Error> parse_as(std::string_view text, ParseOptions options) {
    using R = Result<J, Error>;
    if (!options.allow_bom && text.starts_with(bom))
        return R(boost::system::in_place_error, Error{"byte-order mark before the value"});
    // Cleared first, so a true left from an earlier call does not survive a parse without repeats.
    if (options.repeated) *options.repeated = false;
    Builder<J> builder(options);
    // Strict: anything but white space after the value is an error; comments are refused.
    if (!J::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true, false))
        return R(boost::system::in_place_error, Error{std::move(builder.error)});
    return R(boost::system::in_place_value, std::move(builder.root));
}

// Checks the text's form and depth without building anything.
struct ShapeCheck {
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // Number of containers currently open.
    std::size_t depth = 0;
    bool array_at_top = false;

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(number_integer_t) { return true; }
    bool number_unsigned(number_unsigned_t) { return true; }
    bool number_float(number_float_t, const string_t&) { return true; }
    bool string(string_t&) { return true; }
    bool binary(binary_t&) { return false; }
    bool key(string_t&) { return true; }
    // Refuses at the same depth Builder does: both allow max_depth levels.
    bool start_object(std::size_t) { return ++depth <= max_depth; }
    bool start_array(std::size_t) {
        // Strict parsing allows one top-level value, so depth 0 here can only be the outermost
        // value; a top-level scalar or object leaves the flag false.
        if (depth == 0) array_at_top = true;
        return ++depth <= max_depth;
    }
    bool end_object() { return --depth, true; }
    bool end_array() { return --depth, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

template <class J>
std::string dump_pretty(const J& value) {
    // Two-space indent; the strict handler makes invalid UTF-8 in a string raise an exception
    // rather than be replaced.
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
}

template <class J>
std::string dump_compact(const J& value) {
    // An indent of -1 gives a single line with no added white space.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// The phrase that read_record puts after "must be".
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

bool optional_kind(Kind kind) {
    return kind == Kind::OptionalString || kind == Kind::OptionalAny;
}

bool fits(const Json& v, Kind kind) {
    switch (kind) {
    case Kind::String: return v.is_string();
    case Kind::OptionalString: return v.is_string() || v.is_null();
    case Kind::Bool: return v.is_boolean();
    // Integer means the signed 64-bit range: an unsigned value above INT64_MAX, such as
    // 9223372036854775808, fails here but fits Unsigned.
    case Kind::Integer:
        return v.is_number_integer() &&
               (!v.is_number_unsigned() ||
                v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    // A signed value fits only when not negative: -1 fits Integer but not Unsigned.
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

Result<Json, Error> parse(std::string_view text, ParseOptions options) {
    return parse_as<Json>(text, options);
}

// Unlike parse, a byte-order mark is always refused here, and so is text nested deeper than
// max_depth.
bool is_array_text(std::string_view text) {
    if (text.starts_with(bom)) return false;
    // Only the shape counts: a pass that builds nothing.
    ShapeCheck check;
    if (!Json::sax_parse(text.begin(), text.end(), &check, nlohmann::detail::input_format_t::json, true, false))
        return false;
    return check.array_at_top;
}

std::string pretty(const Json& value) {
    return dump_pretty(value);
}
std::string pretty(const OrderedJson& value) {
    return dump_pretty(value);
}
std::string compact(const Json& value) {
    return dump_compact(value);
}
std::string compact(const OrderedJson& value) {
    return dump_compact(value);
}

// On success out holds one entry per field, in field order: a pointer into value, or nullptr for
// an optional field that is absent or null. Only the first failing field is reported.
Result<std::vector<const Json*>, Error> read_record(const Json& value, std::span<const FieldSpec> fields,
                                                    std::string_view what) {
    const std::string prefix = std::string(what) + ": ";
    std::vector<const Json*> out;
    out.reserve(fields.size());
    auto check = [&](const FieldSpec& field, const Json* v) -> std::optional<Error> {
        // A null under a non-optional kind does not enter here; it reaches fits and is reported as
        // the wrong kind.
        if (v == nullptr || (v->is_null() && optional_kind(field.kind))) {
            if (v == nullptr && !optional_kind(field.kind))
                return Error{prefix + "field \"" + std::string(field.name) + "\" missing"};
            out.push_back(nullptr);
            return std::nullopt;
        }
        // A discarded value only comes from a repeated member under the Unreadable policy.
        if (v->is_discarded()) return Error{prefix + "field \"" + std::string(field.name) + "\" is given twice"};
        if (!fits(*v, field.kind))
            return Error{prefix + "field \"" + std::string(field.name) + "\" must be " +
                         std::string(kind_text(field.kind))};
        out.push_back(v);
        return std::nullopt;
    };
    if (value.is_object()) {
        for (const auto& field : fields) {
            // Members are looked up by name; members not listed in fields are ignored.
            const auto it = value.find(field.name);
            if (auto e = check(field, it == value.end() ? nullptr : &*it)) return *e;
        }
        return out;
    }
    if (value.is_array()) {
        // Positional form: the length must match exactly, e.g. three fields against [1,2] gives
        // "expected an array of 3 elements, got 2".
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
