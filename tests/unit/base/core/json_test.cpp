#include <ks/base/json.hpp>

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace json = ks::json;

TEST(Json, StrictParseRefusesWhatTheReadersMustNotTake) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"{\"origin\":\"https://a/\"}", true},
        {" \t\r\n[ ]\r\n ", true},
        {"{\"a\":1,\"a\":2}", false},             // duplicate member
        {"[{\"x\":{\"b\":1,\"b\":1}}]", false},   // also deep inside
        {"{\"a\":{\"b\":1},\"b\":{\"a\":1}}", true}, // same names in different objects
        {"[1] x", false},                        // trailing text
        {"[1] []", false},
        {"\xEF\xBB\xBF[]", false},               // byte-order mark
        {"[\"\xFF\"]", false},                   // invalid UTF-8
        {"[\"\\ud800\"]", false},                // lone surrogate
        {"[1, // note\n 2]", false},              // comments
        {"[1,]", false},
        {"", false},
        {"\f[]", false},                          // form feed is no JSON white space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = json::parse(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok) << (parsed ? "" : parsed.error().text);
    }
    EXPECT_NE(json::parse("{\"origin\":1,\"origin\":2}").error().text.find("origin"), std::string::npos);

    auto last_wins = json::parse("{\"a\":1,\"a\":2}", {.refuse_duplicates = false});
    ASSERT_TRUE(last_wins);
    EXPECT_EQ((*last_wins)["a"], 2);
    auto with_bom = json::parse("\xEF\xBB\xBF[1]", {.allow_bom = true});
    ASSERT_TRUE(with_bom);
    EXPECT_EQ(*with_bom, json::Json::array({1}));

    auto ordered = json::parse_ordered("{\"z\":1,\"a\":2}");
    ASSERT_TRUE(ordered);
    EXPECT_EQ(json::compact(*ordered), "{\"z\":1,\"a\":2}");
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
    EXPECT_EQ(json::pretty(bindings),
              "[\n"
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

    EXPECT_EQ(read(R"({"count":3})").error().text, "entry: field \"origin\" missing");
    EXPECT_EQ(read(R"({"origin":1,"count":3})").error().text, "entry: field \"origin\" must be a string");
    EXPECT_EQ(read(R"({"origin":"o","count":-1})").error().text, "entry: field \"count\" must be an unsigned integer");
    EXPECT_EQ(read(R"({"origin":"o","count":3,"note":5})").error().text,
              "entry: field \"note\" must be a string or null");
    EXPECT_EQ(read(R"(["o", 4])").error().text, "entry: expected an array of 3 elements, got 2");
    EXPECT_EQ(read(R"(["o", 4, null, 1])").error().text, "entry: expected an array of 3 elements, got 4");
    EXPECT_EQ(read(R"("o")").error().text, "entry: expected an object or an array");
}
