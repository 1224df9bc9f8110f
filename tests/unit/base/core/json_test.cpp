#include <ks/base/json.hpp>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace json = ks::json;

TEST(Json, StrictParseRefusesWhatTheReadersMustNotTake) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"{\"origin\":\"https://a/\"}", true},
        {" \t\r\n[ ]\r\n ", true},
        {"{\"a\":{\"b\":1},\"b\":{\"a\":1}}", true}, // same names in different objects
        {"[1] x", false},                            // trailing text
        {"[1] []", false},
        {"\xEF\xBB\xBF[]", false},   // byte-order mark
        {"[\"\xFF\"]", false},       // invalid UTF-8
        {"[\"\\ud800\"]", false},    // lone surrogate
        {"[1, // note\n 2]", false}, // comments
        {"[1,]", false},
        {"", false},
        {"\f[]", false}, // form feed is no JSON white space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = json::parse(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok) << (parsed ? "" : parsed.error().message());
    }
    const auto refused = json::parse("[{\"x\":{\"origin\":1,\"origin\":2}}]", {.duplicates = json::Duplicates::Refuse});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("origin"), std::string::npos);

    auto last_wins = json::parse("{\"a\":1,\"a\":2}", {.duplicates = json::Duplicates::LastWins});
    ASSERT_TRUE(last_wins);
    EXPECT_EQ((*last_wins)["a"], 2);
    auto with_bom = json::parse("\xEF\xBB\xBF[1]", {.allow_bom = true});
    ASSERT_TRUE(with_bom);
    EXPECT_EQ(*with_bom, json::Json::array({1}));
}

TEST(Json, ArrayTextIsOnlyAnArray) {
    EXPECT_TRUE(json::is_array_text("[]"));
    EXPECT_TRUE(json::is_array_text(" \n[ 1, \"x\", {\"a\":1,\"a\":2}, null ]\t\r\n"));
    EXPECT_FALSE(json::is_array_text("{}"));
    EXPECT_FALSE(json::is_array_text("[1] x"));
    EXPECT_FALSE(json::is_array_text(""));
    EXPECT_FALSE(json::is_array_text("\"[]\""));
    EXPECT_FALSE(json::is_array_text("\xEF\xBB\xBF[]"));
    EXPECT_FALSE(json::is_array_text("<html>[]</html>"));
}

TEST(Json, PrettyTextIsExact) {
    json::OrderedJson settings = {{"origin", "https://cell.example/"}};
    EXPECT_EQ(json::pretty(settings), "{\n  \"origin\": \"https://cell.example/\"\n}");

    json::OrderedJson bindings = json::OrderedJson::array();
    bindings.push_back({{"origin", "https://a/"}, {"project", "p1"}, {"name", "Bücher \"A\""}, {"path", "C:\\x\n"}});
    bindings.push_back({{"origin", "https://a/"}, {"project", "p2"}, {"name", "B"}, {"path", "/b"}});
    EXPECT_EQ(json::pretty(bindings), "[\n"
                                      "  {\n"
                                      "    \"origin\": \"https://a/\",\n"
                                      "    \"project\": \"p1\",\n"
                                      "    \"name\": \"Bücher \\\"A\\\"\",\n"
                                      "    \"path\": \"C:\\\\x\\n\"\n"
                                      "  },\n"
                                      "  {\n"
                                      "    \"origin\": \"https://a/\",\n"
                                      "    \"project\": \"p2\",\n"
                                      "    \"name\": \"B\",\n"
                                      "    \"path\": \"/b\"\n"
                                      "  }\n"
                                      "]");
    EXPECT_EQ(json::pretty(json::OrderedJson::array()), "[]");
    EXPECT_EQ(json::pretty(json::Json(nullptr)), "null");
    EXPECT_EQ(json::compact(json::OrderedJson{{"b", {1, 2}}, {"a", "\x01"}}), "{\"b\":[1,2],\"a\":\"\\u0001\"}");
}

TEST(Json, RecordsAsObjectsOrPositionalArrays) {
    static constexpr std::array<json::FieldSpec, 3> fields{{
        {"origin", json::Kind::String},
        {"count", json::Kind::Unsigned},
        {"note", json::Kind::OptionalString},
    }};
    json::Json doc; // the record's pointers point into it
    const auto read = [&](std::string_view text) {
        doc = *json::parse(text);
        return json::read_record(doc, fields, "entry");
    };

    auto object = read(R"({"extra":[1],"count":3,"origin":"o"})");
    ASSERT_TRUE(object);
    EXPECT_EQ(*(*object)[0], "o");
    EXPECT_EQ(*(*object)[1], 3);
    EXPECT_EQ((*object)[2], nullptr);

    auto array = read(R"(["o", 4, "n"])");
    ASSERT_TRUE(array);
    EXPECT_EQ(*(*array)[2], "n");
    auto null_note = read(R"(["o", 4, null])");
    ASSERT_TRUE(null_note);
    EXPECT_EQ((*null_note)[2], nullptr);

    EXPECT_EQ(read(R"({"count":3})").error().message(), "entry: field \"origin\" missing");
    EXPECT_EQ(read(R"({"origin":1,"count":3})").error().message(), "entry: field \"origin\" must be a string");
    EXPECT_EQ(read(R"({"origin":"o","count":-1})").error().message(),
              "entry: field \"count\" must be an unsigned integer");
    EXPECT_EQ(read(R"({"origin":"o","count":3,"note":5})").error().message(),
              "entry: field \"note\" must be a string or null");
    EXPECT_EQ(read(R"(["o", 4])").error().message(), "entry: expected an array of 3 elements, got 2");
    EXPECT_EQ(read(R"(["o", 4, null, 1])").error().message(), "entry: expected an array of 3 elements, got 4");
    EXPECT_EQ(read(R"("o")").error().message(), "entry: expected an object or an array");
}

TEST(Json, NestingBeyondTheCapIsUnreadable) {
    const auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += open;
        text += "0";
        for (std::size_t i = 0; i < depth; ++i) text += close;
        return text;
    };
    for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
        SCOPED_TRACE(open);
        const auto deepest = json::parse(nested(json::max_depth, open, close));
        ASSERT_TRUE(deepest);
        // What was read is written again without trouble.
        EXPECT_EQ(json::compact(*deepest), nested(json::max_depth, open, close));
        EXPECT_FALSE(json::parse(nested(json::max_depth + 1, open, close)));
        // Far deeper: refused at the cap, without recursion or a document that deep.
        const auto deep = json::parse(nested(200'000, open, close));
        ASSERT_FALSE(deep);
        EXPECT_EQ(deep.error().message(), "nesting deeper than 128 levels");
    }
    EXPECT_TRUE(json::is_array_text(nested(json::max_depth, "[", "]")));
    EXPECT_FALSE(json::is_array_text(nested(json::max_depth + 1, "[", "]")));
    EXPECT_FALSE(json::is_array_text(nested(200'000, "[", "]")));
}

TEST(Json, AMemberNamedTwiceIsUnreadableOnlyWhereItIsRead) {
    static constexpr std::array<json::FieldSpec, 1> fields{{{"id", json::Kind::String}}};
    struct Case {
        const char* text;
        std::optional<std::string> error; // none: reads
    };
    const Case cases[] = {
        {R"({"id":"a","x":1,"x":2})", std::nullopt},
        {R"({"id":"a","x":{"y":1,"y":[{"z":1,"z":2}]}})", std::nullopt},
        {R"([{"q":1,"q":1}])", std::nullopt},
        {R"({"id":"a","id":"b"})", "entry: field \"id\" is given twice"},
        {R"({"id":"a","id":"a","id":"a"})", "entry: field \"id\" is given twice"},
        {R"({"id":{"x":1},"id":"b"})", "entry: field \"id\" is given twice"},
        {R"({"id":"b","id":{"x":1}})", "entry: field \"id\" is given twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        bool repeated = false;
        const auto doc = json::parse(c.text, {.repeated = &repeated});
        ASSERT_TRUE(doc);
        EXPECT_TRUE(repeated);
        if (!doc->is_object()) continue;
        const auto record = json::read_record(*doc, fields, "entry");
        if (c.error) {
            ASSERT_FALSE(record);
            EXPECT_EQ(record.error().message(), *c.error);
        } else {
            ASSERT_TRUE(record) << record.error().message();
            EXPECT_EQ(*(*record)[0], "a");
        }
    }
    bool repeated = true;
    ASSERT_TRUE(json::parse(R"({"a":{"b":1},"b":{"a":1}})", {.repeated = &repeated}));
    EXPECT_FALSE(repeated);
}
