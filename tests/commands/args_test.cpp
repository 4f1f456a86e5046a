// Filling a command's parameters: states, JSON arguments of every type, channels and the raw request.
#include <gtest/gtest.h>

#include <string>

#include "test_commands.h"

namespace velmoran::lib_test {
namespace {

using framework::Payload;

struct Case {
    std::string_view command;
    std::string_view payload;
    std::string_view expected;
};

TEST(Arguments, EachTypeAcceptsItsJson) {
    const Case cases[] = {
        {"echo_text_arg", R"({"value":"a \"b\" ü"})", R"("a \"b\" ü")"},
        {"echo_text_arg", R"({"value":""})", R"("")"},
        {"echo_i64_arg", R"({"value":5})", "5"},
        {"echo_i64_arg", R"({"value":-9223372036854775808})", "-9223372036854775808"},
        {"echo_i64_arg", R"({"value":9223372036854775807})", "9223372036854775807"},
        {"echo_u32_arg", R"({"value":4294967295})", "4294967295"},
        {"echo_u16_arg", R"({"value":0})", "0"},
        {"echo_u16_arg", R"({"value":65535})", "65535"},
        {"echo_bool_arg", R"({"value":false})", "false"},
        {"echo_opt_text", R"({})", "null"},
        {"echo_opt_text", R"({"value":null})", "null"},
        {"echo_opt_text", R"({"value":""})", R"("")"},
        {"echo_opt_bool", R"({"value":false})", "false"},
        {"echo_opt_i64_arg", R"({"value":-3})", "-3"},
        {"echo_opt_u32_arg", R"({"value":7})", "7"},
        {"echo_opt_u64_arg", R"({"value":18446744073709551615})", "18446744073709551615"},
        {"echo_opt_f64_arg", R"({"value":5})", "5.0"},
        {"echo_opt_f64_arg", R"({"value":0.25})", "0.25"},
        {"echo_opt_f64_arg", R"({"value":null})", "null"},
        {"echo_text_list", R"({"value":["b","a"]})", R"(["b","a"])"},
        {"echo_text_list", R"({"value":[]})", "[]"},
        {"echo_i64_list", R"({"value":[3,-1]})", "[3,-1]"},
        {"echo_text_map", R"({"value":{"b":"2","a":"1"}})", R"({"a":"1","b":"2"})"},
        {"echo_raw_value", R"({"value":{"b":[1,2.5],"a":null}})", R"({"a":null,"b":[1,2.5]})"},
        {"echo_raw_value", R"({"value":null})", "null"},
        {"echo_record_arg", R"({"value":{"role":"user","seq":2,"extra":[]}})", R"({"seq":2,"role":"user"})"},
        {"echo_record_arg", R"({"value":[2,"user"]})", R"({"seq":2,"role":"user"})"},
        {"echo_note_list", R"({"value":[{"seq":1,"role":"a"}]})", R"([{"seq":1,"role":"a"}])"},
        // A repeated key keeps its last value; keys no parameter asks for are ignored.
        {"echo_i64_arg", R"({"value":1,"value":2,"Value":"x","other":{}})", "2"},
    };
    TableApp t;
    for (const auto& c : cases)
        EXPECT_EQ(t.invoke(c.command, c.payload), c.expected) << c.command << " " << c.payload;
}

TEST(Arguments, AValueOutsideTheTypeIsRefusedWithTheReadersCause) {
    const Case cases[] = {
        {"echo_i64_arg", R"({"value":5.0})", "invalid type: floating point `5.0`, expected i64"},
        {"echo_i64_arg", R"({"value":1e3})", "invalid type: floating point `1000.0`, expected i64"},
        {"echo_i64_arg", R"({"value":"5"})", "invalid type: string \"5\", expected i64"},
        {"echo_i64_arg", R"({"value":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"echo_u16_arg", R"({"value":65536})", "invalid value: integer `65536`, expected u16"},
        {"echo_u16_arg", R"({"value":-1})", "invalid value: integer `-1`, expected u16"},
        {"echo_u32_arg", R"({"value":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {"echo_bool_arg", R"({"value":1})", "invalid type: integer `1`, expected a boolean"},
        {"echo_text_arg", R"({"value":null})", "invalid type: null, expected a string"},
        {"echo_text_arg", R"({"value":7})", "invalid type: integer `7`, expected a string"},
        {"echo_opt_u64_arg", R"({"value":-1})", "invalid value: integer `-1`, expected u64"},
        {"echo_opt_f64_arg", R"({"value":"1.5"})", "invalid type: string \"1.5\", expected f64"},
        {"echo_opt_bool", R"({"value":"true"})", "invalid type: string \"true\", expected a boolean"},
        {"echo_text_list", R"({"value":["a",1]})", "invalid type: integer `1`, expected a string"},
        {"echo_i64_list", R"({"value":{}})", "invalid type: map, expected a sequence"},
        {"echo_text_map", R"({"value":{"a":true}})", "invalid type: boolean `true`, expected a string"},
        {"echo_text_map", R"({"value":[]})", "invalid type: sequence, expected a map"},
        {"echo_record_arg", R"({"value":"x"})", "invalid type: string \"x\", expected struct Note"},
        {"echo_record_arg", R"({"value":{"seq":1}})", "missing field `role`"},
        {"echo_raw_value", R"({})", "command echo_raw_value missing required key value"},
    };
    TableApp t;
    for (const auto& c : cases)
        EXPECT_EQ(t.invoke_error(c.command, c.payload),
                  fmt::format("invalid args `value` for command `{}`: {}", c.command, c.expected))
            << c.command << " " << c.payload;
}

TEST(Arguments, AnAbsentKeyOrANonObjectPayloadIsAMissingKey) {
    const std::string_view payloads[] = {"{}",   "[]",      "[5]",         "5",
                                         "null", R"("id")", R"({"Id":5})", R"({"id ":5})"};
    TableApp t;
    for (auto p : payloads)
        EXPECT_EQ(
            t.invoke_error("memory_delete", p),
            "invalid args `id` for command `memory_delete`: command memory_delete missing required key id")
            << p;
    // Optional arguments read a non-object payload as absent.
    EXPECT_EQ(t.invoke("echo_opt_text", "[1]"), "null");
}

TEST(Arguments, OptionalArgumentsTakeNullAndAbsenceAlike) {
    TableApp t;
    EXPECT_EQ(t.invoke("memory_add", R"({"text":"t","origin":"user"})"), R"("t|user|none")");
    EXPECT_EQ(t.invoke("memory_add", R"({"text":"t","origin":"user","conversationId":null})"),
              R"("t|user|none")");
    EXPECT_EQ(t.invoke("memory_add", R"({"text":"t","origin":"user","conversationId":"c1"})"),
              R"("t|user|c1")");
}

TEST(Arguments, OnlyTheFirstFailingParameterIsReported) {
    TableApp t;
    EXPECT_EQ(t.invoke_error("conversation_rename", "{}"),
              "invalid args `id` for command `conversation_rename`: command conversation_rename missing "
              "required key id");
    EXPECT_EQ(t.invoke_error("conversation_rename", R"({"id":"c","title":5})"),
              "invalid args `title` for command `conversation_rename`: invalid type: integer `5`, expected a "
              "string");
    // A state that is not managed is reported before any argument.
    EXPECT_EQ(
        t.invoke_error("state_before_args", R"({"id":"bad"})"),
        "state not managed for field `missing` on command `state_before_args`. You must call `.manage()` "
        "before using this command");
}

TEST(Arguments, ACommandWithoutJsonArgumentsNeverLooksAtThePayload) {
    TableApp t;
    EXPECT_EQ(t.invoke("memory_list", "{not json"), "[]");
    EXPECT_EQ(testing::describe(t.call("memory_list", Payload::bytes({0, 1, 2}))), "[]");
}

TEST(Arguments, APayloadThatIsNotJsonRefusesTheFirstJsonArgumentWithTheSyntaxText) {
    TableApp t;
    EXPECT_EQ(
        t.invoke_error("echo_opt_text", R"({"value":)"),
        "invalid args `value` for command `echo_opt_text`: EOF while parsing a value at line 1 column 9");
    // The state comes first and is fetched; the JSON argument after it meets the syntax failure.
    EXPECT_EQ(t.invoke_error("memory_delete", "{'id':1}"),
              "invalid args `id` for command `memory_delete`: key must be a string at line 1 column 2");
}

TEST(Arguments, ABytesPayloadRefusesEveryJsonArgumentOptionalOnesToo) {
    const std::string_view commands[] = {"echo_i64_arg", "echo_opt_text", "echo_opt_u64_arg"};
    TableApp t;
    for (auto cmd : commands)
        EXPECT_EQ(
            testing::describe(t.call(cmd, Payload::bytes({'{', '}'}))),
            fmt::format(
                "rejected: invalid args `value` for command `{0}`: command {0} expected a value for key "
                "value but the IPC call used a bytes payload",
                cmd))
            << cmd;
    EXPECT_EQ(
        testing::describe(t.call("task_nothing_cmd", Payload::bytes({}))),
        "rejected: invalid args `flag` for command `task_nothing_cmd`: command task_nothing_cmd expected a "
        "value for key flag but the IPC call used a bytes payload");
}

TEST(Arguments, AnAlreadyParsedPayloadIsReadLikeText) {
    TableApp t;
    auto reply = t.call("echo_i64_arg", Payload::json(json::Value(json::Object{{"value", -4}})));
    EXPECT_EQ(testing::describe(reply), "-4");
}

TEST(Channels, MessagesArriveInOrderBeforeTheReply) {
    TableApp t;
    EXPECT_EQ(t.invoke("stream_numbers", R"({"onChunk":"__CHANNEL__:5","count":3})"), "3");
    // A synchronous command sent them before it replied, so they are all there already.
    EXPECT_EQ(t.capture().messages(5), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(t.invoke("task_stream_cmd", R"({"onProgress":"__CHANNEL__:+6","count":2})"), "2");
    EXPECT_EQ(t.capture().messages(6), (std::vector<std::string>{R"({"done":0})", R"({"done":1})"}));
}

TEST(Channels, AChannelTextOfTheWrongFormIsRefused) {
    const Case cases[] = {
        {"stream_numbers", R"({"onChunk":5,"count":1})",
         "invalid args `onChunk` for command `stream_numbers`: invalid type: integer `5`, expected a string"},
        {"stream_numbers", R"({"count":1})",
         "invalid args `onChunk` for command `stream_numbers`: command stream_numbers missing required key "
         "onChunk"},
        {"stream_numbers", R"({"onChunk":"__CHANNEL__:","count":1})",
         "invalid channel value `__CHANNEL__:`, expected a string in the `__CHANNEL__:ID` format"},
        {"stream_numbers", R"({"onChunk":"__CHANNEL__:4294967296","count":1})",
         "invalid channel value `__CHANNEL__:4294967296`, expected a string in the `__CHANNEL__:ID` format"},
        {"stream_numbers", R"({"onChunk":"channel 5","count":"x"})",
         "invalid channel value `channel 5`, expected a string in the `__CHANNEL__:ID` format"},
    };
    TableApp t;
    for (const auto& c : cases)
        EXPECT_EQ(t.invoke_error(c.command, c.payload), c.expected) << c.payload;
    EXPECT_TRUE(t.capture().messages(5).empty());
}

TEST(Channels, AFailedDeliveryReachesTheSendingCommand) {
    TableApp t;
    t.capture().close_channel(9);
    EXPECT_EQ(t.invoke_error("task_stream_cmd", R"({"onProgress":"__CHANNEL__:9","count":2})"),
              "The page no longer listens on channel 9.");
}

TEST(RawRequest, HandsOverTheBytesAndTheLowerCasedHeaders) {
    TableApp t;
    framework::Headers headers;
    headers.add("X-Name", "a%20b.pdf");
    EXPECT_EQ(testing::describe(t.call("raw_request_cmd", Payload::bytes({1, 2, 3, 4}), headers)),
              R"("4 a%20b.pdf")");
    EXPECT_EQ(t.invoke("raw_request_cmd", "{}"), R"("0 no name")");
}

TEST(AppHandle, IsAlwaysThere) {
    TableApp t;
    EXPECT_EQ(t.invoke("emit_event_cmd", R"({"name":"data-import-progress"})"), "null");
    auto events = t.wait_events(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (framework::CapturedEvent{"data-import-progress", R"("payload")"}));
}

}  // namespace
}  // namespace velmoran::lib_test
