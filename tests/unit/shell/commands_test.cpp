// The command table's own checks: what reaches a handler and what the bridge fails by itself.
#include <ks/shell/commands.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using ks::shell::ArgType;
using ks::shell::Call;
using ks::shell::CommandTable;
using ks::shell::Reply;
using nlohmann::json;

// Lets a test tell the two outcomes apart: a set args means a handler ran, while an empty args
// with a set reply means the bridge answered by itself.
struct Outcome {
    std::optional<json> reply; // the reply JSON the page would get
    std::optional<json> args;  // the arguments a handler saw, when it ran
};

// Every command shares one handler that records its arguments and answers ok with the command's
// own name, so a reply value equal to the name shows the handler answered; the lambda holds out by
// reference, so out must outlive the table.
CommandTable sample_table(Outcome& out) {
    auto record = [&out](Call call) {
        out.args = call.args;
        call.reply.ok(call.command);
    };
    return CommandTable{
        {"bind_folder", {{"project", ArgType::String}, {"name", ArgType::String}}, record},
        {"cancel_sign_in", {{"attempt", ArgType::Unsigned}}, record},
        {"current_address", {}, record},
    };
}

// A fresh table per message keeps one case from leaking into the next; the reply callback parses
// the answer text so tests compare JSON, not formatting.
Outcome dispatch(const std::string& message) {
    Outcome out;
    CommandTable table = sample_table(out);
    table.dispatch(nullptr, "main", message, Reply([&out](std::string text) { out.reply = json::parse(text); }));
    return out;
}

TEST(CommandTable, PassesWellTypedCallsToTheHandler) {
    // An argument the table does not declare ("extra") is let through, and an empty string still
    // counts as a string.
    auto out = dispatch(R"({"id":1,"command":"bind_folder","args":{"project":"p1","name":"","extra":5}})");
    ASSERT_TRUE(out.args);
    EXPECT_EQ((*out.args)["project"], "p1");
    // The value is the command name the recording handler passed to ok.
    EXPECT_EQ(*out.reply, (json{{"ok", true}, {"value", "bind_folder"}}));

    // No arguments needed: "args" may be missing, null or an empty object.
    for (const char* m : {R"({"command":"current_address"})", R"({"command":"current_address","args":null})",
                          R"({"command":"current_address","args":{}})"}) {
        auto o = dispatch(m);
        EXPECT_TRUE(o.args) << m;
    }
    // 18446744073709551615 is 2^64 − 1, the largest value an Unsigned argument takes; the failing
    // list below tries 2^64.
    EXPECT_TRUE(dispatch(R"({"command":"cancel_sign_in","args":{"attempt":18446744073709551615}})").args);
}

// Each of these fails with the bridge's own error: a plain string, and no handler runs.
TEST(CommandTable, FailsBadCallsWithAPlainStringError) {
    // The "1.0" case fails even though its value is whole, so Unsigned goes by the JSON number's
    // kind, not its value; 18446744073709551616 is one past the 64-bit limit.
    const char* cases[] = {
        R"({"command":"Current_address"})",                                        // names match exactly
        R"({"command":"nope","args":{}})",                                         // unknown
        R"({"command":"bind_folder","args":{"name":"x"}})",                        // missing project
        R"({"command":"bind_folder","args":{"project":"p","name":3}})",            // number for a string
        R"({"command":"bind_folder","args":{"project":null,"name":"x"}})",         // null for a string
        R"({"command":"cancel_sign_in","args":{"attempt":-1}})",                   // negative
        R"({"command":"cancel_sign_in","args":{"attempt":1.5}})",                  // fraction
        R"({"command":"cancel_sign_in","args":{"attempt":1.0}})",                  // float form
        R"({"command":"cancel_sign_in","args":{"attempt":"1"}})",                  // text
        R"({"command":"cancel_sign_in","args":{"attempt":18446744073709551616}})", // beyond 64 bits
        R"({"command":"current_address","args":[1]})",                             // not an object
        R"({"args":{}})",                                                          // no command
        R"(not json)",
    };
    // args must stay empty, which shows no handler ran, while a reply with ok false and a string
    // error must still arrive.
    for (const char* message : cases) {
        auto out = dispatch(message);
        EXPECT_FALSE(out.args) << message;
        ASSERT_TRUE(out.reply) << message;
        EXPECT_EQ((*out.reply)["ok"], false) << message;
        EXPECT_TRUE((*out.reply)["error"].is_string()) << message;
    }
}

TEST(CommandTable, ErrorTextsNameTheCommandAndArgument) {
    // check is called without a dispatch, so the error texts can be compared word for word; the
    // empty handler is never reached.
    CommandTable table{{"bind_folder", {{"project", ArgType::String}}, [](Call) {}}};
    EXPECT_EQ(table.check("x", json::object()).error, "unknown command \"x\"");
    EXPECT_EQ(table.check("bind_folder", json::object()).error,
              "command \"bind_folder\" is missing its argument \"project\"");
    EXPECT_EQ(table.check("bind_folder", json{{"project", 1}}).error,
              "argument \"project\" of command \"bind_folder\" must be a string");
}

// Integer takes 9223372036854775807 (2^63 − 1) but not 9223372036854775808 (2^63), rejects the
// float 2.0 as Unsigned rejects 1.0, while Number takes fractions and Any takes null.
TEST(CommandTable, IntegerTypesRespectTheirRanges) {
    using ks::shell::arg_type_matches;
    EXPECT_TRUE(arg_type_matches(ArgType::Integer, json(-5)));
    EXPECT_TRUE(arg_type_matches(ArgType::Integer, json(9223372036854775807ULL)));
    EXPECT_FALSE(arg_type_matches(ArgType::Integer, json(9223372036854775808ULL)));
    EXPECT_FALSE(arg_type_matches(ArgType::Integer, json(2.0)));
    EXPECT_TRUE(arg_type_matches(ArgType::Number, json(2.5)));
    EXPECT_FALSE(arg_type_matches(ArgType::Unsigned, json(-1)));
    EXPECT_TRUE(arg_type_matches(ArgType::Any, json(nullptr)));
}

TEST(CommandTable, AHandlerThatThrowsFailsTheCall) {
    std::optional<json> reply;
    // The thrown message is wrapped into the reply's error as: command "boom" failed: kaput.
    CommandTable table{{"boom", {}, [](Call) { throw std::runtime_error("kaput"); }}};
    table.dispatch(nullptr, "main", R"({"command":"boom"})", Reply([&](std::string t) { reply = json::parse(t); }));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["error"], "command \"boom\" failed: kaput");
}

// A Reply and its copies answer at most once between them, and one dropped unanswered still sends
// a failure, so the page's call always ends.
TEST(Reply, AnswersOnceAndNeverLeavesACallHanging) {
    int calls = 0;
    std::string last;
    {
        Reply reply([&](std::string t) {
            ++calls;
            last = t;
        });
        // The copy answers first with ok(1); the original's later fail is dropped, and the two
        // destructors add nothing, so calls stays 1.
        Reply copy = reply;
        copy.ok(1);
        reply.fail("late");
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(json::parse(last), (json{{"ok", true}, {"value", 1}}));

    // Dropped without an answer: the page's call still ends.
    calls = 0;
    {
        // This reply is destroyed unanswered, so its destructor sends the fallback failure.
        Reply reply([&](std::string t) {
            ++calls;
            last = t;
        });
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(json::parse(last), (json{{"ok", false}, {"error", "the command ended without an answer"}}));
}

TEST(Reply, RefusalObjectsPassThroughUnchanged) {
    std::string text;
    Reply reply([&](std::string t) { text = t; });
    // ordered_json keeps the key order, so the exact text compare holds; an object given to fail
    // becomes "error" as it stands.
    reply.fail(nlohmann::ordered_json{{"reason", "agent-off"}, {"detail", nullptr}});
    EXPECT_EQ(text, R"({"ok":false,"error":{"reason":"agent-off","detail":null}})");
}

} // namespace
