#pragma once
// Strict JSON reading and exact JSON writing over nlohmann-json.
//
// Reading: the files and answers the program reads must be exactly one JSON value (RFC 8259)
// with nothing but JSON white space (space, tab, line feed, carriage return) around it, nested
// at most max_depth arrays and objects deep; a byte-order mark is refused unless the caller
// allows it. A member named twice makes only that member unreadable by default, so a reader
// that never looks at it is not disturbed by it. Nothing here recurses deeper than the text's
// nesting, so a value that was read can always be written.
// Records (settings, bindings, list elements) may come as an object or as an array holding
// the fields in order; read_record accepts both and checks the fields' types.
//
// Writing: pretty text has a two-space indent and no final line feed; characters outside
// ASCII are written as UTF-8, not escaped. Use nlohmann::ordered_json where the member order
// of the output matters (it keeps insertion order).
#include "ks/base/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ks::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A reading error with its display text, e.g. "duplicate member \"origin\"" or
// "syntax error at byte 7: unexpected '}'".
class Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)) {}
    const std::string& message() const noexcept { return text_; }

private:
    std::string text_;
};

// The deepest nesting of arrays and objects a reader takes; deeper text is an error.
inline constexpr std::size_t max_depth = 128;

// What a member named twice in one object does.
enum class Duplicates {
    // The member's value becomes a discarded value (is_discarded()), which read_record and any
    // type check refuse; the other members read as usual.
    Unreadable,
    // The whole text is an error.
    Refuse,
    // The last one wins.
    LastWins,
};

struct ParseOptions {
    Duplicates duplicates = Duplicates::Unreadable;
    // Skip one leading UTF-8 byte-order mark (else it is a syntax error).
    bool allow_bom = false;
    // When set, told whether any object of the text named a member twice.
    bool* repeated = nullptr;
};

// Parses text holding exactly one JSON value. Invalid UTF-8, lone surrogates, trailing text
// other than white space, nesting deeper than max_depth and (by default) a byte-order mark are
// errors.
Result<Json, Error> parse(std::string_view text, ParseOptions options = {});

// True when text is one JSON array (elements of any kind, duplicates inside allowed, nested at
// most max_depth deep) with only JSON white space around it.
bool is_array_text(std::string_view text);

// Two-space indent, ": " after keys, no final line feed; an empty array or object is "[]"/"{}".
// Strings must be valid UTF-8: nlohmann::json::type_error (id 316) is thrown otherwise, so a
// caller holding text of unknown origin (file paths) checks it first.
std::string pretty(const Json& value);
std::string pretty(const OrderedJson& value);
// No white space at all.
std::string compact(const Json& value);
std::string compact(const OrderedJson& value);

// What a record field must hold.
enum class Kind {
    String,         // a JSON string
    OptionalString, // a string or null; may be missing from an object
    Bool,
    Integer,  // a number without fraction that fits a signed 64-bit integer
    Unsigned, // a number without fraction that fits an unsigned 64-bit integer
    Number,   // any number
    Object,
    Array,
    Any,         // any value (still required to be present)
    OptionalAny, // any value; may be missing from an object
};

struct FieldSpec {
    std::string_view name;
    Kind kind;
};

// Reads a record given either as an object (fields looked up by name, other members ignored;
// a required field missing is an error) or as an array of exactly fields.size() elements in
// field order. The result holds, per field and in field order, a pointer into value, or
// nullptr for an optional field that is missing or null; the pointers are valid as long as
// value lives. A field named twice (a discarded value) is an error. Error texts name the record
// ("what") and the field, e.g. "binding: field \"name\" missing".
Result<std::vector<const Json*>, Error> read_record(const Json& value, std::span<const FieldSpec> fields,
                                                    std::string_view what = "record");

} // namespace ks::json
