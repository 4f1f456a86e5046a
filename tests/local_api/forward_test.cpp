// Forwards to a running local model server: the fake llama-server started through server_start, the
// test acting as the frontend that answers with a forward line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "json/reader.h"
#include "local_api/fixture.h"
#include "runtime/builds.h"

namespace velmoran::testing {
namespace {

namespace fs = std::filesystem;

// An ofstream does not create directories, so without the first step the write would fail
// silently. Binary mode keeps the content's newlines as given.
void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// An app whose runtime has the fake engine installed and a chat server running on it with `script`.
std::unique_ptr<ApiApp> with_model_server(std::string_view script) {
    // Kept non-const here so the waits can be changed; ApiOptions then holds the same object
    // through a pointer to const.
    auto runtime = std::make_shared<runtime::Options>();
    runtime->server_waits.poll = std::chrono::milliseconds(20);
    runtime->server_waits.stopped_look = std::chrono::milliseconds(50);
    ApiOptions options;
    options.runtime = runtime;
    auto api = std::make_unique<ApiApp>(options);
    const fs::path data = api->app().app().paths().data_dir;
    // The "cpu" here has to agree with the "backend":"cpu" sent to server_start below, as the fake
    // engine is installed for that backend alone.
    const fs::path bin = runtime::engine_build_dir(data / "runtime", "cpu") / "bin";
    fs::create_directories(bin);
    fs::copy_file(VELMORAN_FAKE_ENGINE, bin / "llama-server");
    fs::copy_file(VELMORAN_FAKE_ENGINE_LIB, bin / fs::path(VELMORAN_FAKE_ENGINE_LIB).filename());
    // The parent of bin is the build directory, so this empty marker lies beside bin and not
    // inside it.
    write_file(bin.parent_path() / "ready-signed", "");
    // The script travels as the contents of the model file, and the folder "m" and the name
    // "m.gguf" match the modelId and file in the server_start call. A script must end with a
    // newline, or the closing "end" would be glued to its last line.
    write_file(data / "models" / "m" / "m.gguf", fmt::format("{}end\n", script));
    const std::string started = api->app().invoke(
        "server_start",
        R"({"request":{"role":"chat-a","modelId":"m","backend":"cpu","contextSize":4096},"file":"m.gguf"})");
    auto parsed = json::parse(started);
    // Throws because this function returns a value, and gtest's ASSERT macros need a function
    // returning void.
    if (!parsed || !parsed->get("port")) throw std::runtime_error("server_start: " + started);
    // The tests build their requests from api.port, so the API has to be started before the app is
    // handed out.
    api->start(false);
    return api;
}

// The role is the one with_model_server starts, so this line reaches the fake server as long as
// that server lives.
const std::string kForward =
    R"({"forward":{"role":"chat-a","path":"/v1/chat/completions","body":{"stream":true}}})";

// Sends a chat request and answers it with `line`; the connection, for the test to read.
std::unique_ptr<RawConnection> forwarded(ApiApp& api, std::size_t nth, const std::string& line,
                                         std::string_view path = "/v1/chat/completions") {
    // `nth` counts the requests relayed by this app so far, this one included; with a number too
    // high, request_id would wait for an event that doesn't come. The client's own body is just
    // "{}"; what the model server gets is the body inside `line`, as the "echoed" case below
    // shows.
    auto connection = std::make_unique<RawConnection>(api.port);
    connection->send(request_text("POST", path, api.port, {api.bearer()}, "{}"));
    api.send(api.request_id(nth), line);
    return connection;
}

TEST(LocalApiForward, TheServersStreamComesThroughPieceByPiece) {
    // In the script, `\\n` is a backslash and an n that the fake turns into a newline of the
    // piece, while `\n` ends the script line. The pause between the pieces is what lets the test
    // see the first one alone.
    auto api = with_model_server("piece=data: one\\n\\n\npiece=data: two\\n\\n\npause_ms=30\n");
    auto connection = forwarded(*api, 1, kForward);
    // The first piece arrives while the server still holds the second back.
    auto early = connection->read_until_body(1);
    EXPECT_EQ(early.status, 200);
    EXPECT_EQ(early.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(early.header("Cache-Control"), "no-cache");
    // read_until_body took nothing off the buffer, so this answer holds the body from its first
    // byte, not just the second piece.
    auto whole = connection->read_answer();
    EXPECT_TRUE(whole.complete);
    EXPECT_EQ(whole.body, "data: one\n\ndata: two\n\n");
    // A forward that ran to its end raises no cancel towards the frontend.
    EXPECT_TRUE(api->cancels().empty());
}

TEST(LocalApiForward, TheServersErrorKeepsItsStatusBodyAndType) {
    auto api =
        with_model_server("chat=error\nerror_status=400\nerror_body={\"error\":{\"message\":\"bad\"}}\n");
    auto answer = forwarded(*api, 1, kForward)->read_answer();
    EXPECT_EQ(answer.status, 400);
    // The body is JSON but the type stays text/plain, which shows that it is the server's own
    // header and not one put on by the local API, whose error answers are application/json.
    EXPECT_EQ(answer.header("Content-Type"), "text/plain");
    EXPECT_EQ(answer.body, R"({"error":{"message":"bad"}})");
}

TEST(LocalApiForward, ARoleThatIsNotRunningAndPathsThatCantBeJoined) {
    auto api = with_model_server("chat=echo\n");
    const std::string not_running =
        R"({"error":{"code":"MODEL_STOPPED","message":"That model isn't running.","type":"api_error"}})";
    const std::string not_responding =
        R"({"error":{"code":"MODEL_STOPPED","message":"The model isn't responding. Try again.","type":"api_error"}})";
    struct Case {
        std::string_view name;
        std::string line;
        int status;
        std::string body;
    };
    // Both refusals are a 503 with the code MODEL_STOPPED and differ in their message: a role
    // without a server "isn't running", a path that can't be joined to the server's address "isn't
    // responding". Put straight after a host and port, "@evil.example/v1" would turn them into
    // user information and make evil.example the host. The last case shows that the same server
    // does answer a good path, with the body's keys sorted.
    const Case cases[] = {
        {"unknown role", R"({"forward":{"role":"chat-b","path":"/v1/chat/completions","body":{}}})", 503,
         not_running},
        {"no leading slash", R"({"forward":{"role":"chat-a","path":"v1/chat/completions","body":{}}})", 503,
         not_responding},
        {"another host", R"({"forward":{"role":"chat-a","path":"@evil.example/v1","body":{}}})", 503,
         not_responding},
        {"a space", R"({"forward":{"role":"chat-a","path":"/v1 x","body":{}}})", 503, not_responding},
        {"echoed", R"({"forward":{"role":"chat-a","path":"/v1/chat/completions","body":{"b":1,"a":[2]}}})",
         200, R"({"a":[2],"b":1})"},
    };
    std::size_t nth = 0;
    for (const auto& c : cases) {
        // One app serves the whole table, so the event number goes up with each case and does not
        // start again at 1.
        auto answer = forwarded(*api, ++nth, c.line)->read_answer();
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body, c.body) << c.name;
    }
}

TEST(LocalApiForward, AListenerThatClosedWhileTheProcessLives) {
    auto api = with_model_server("chat=close\n");
    // The client asked on /v1/messages while the forward line names /v1/chat/completions. The
    // error comes in the messages shape, without a code, so the client's path decides the shape.
    auto answer = forwarded(*api, 1, kForward, "/v1/messages")->read_answer();
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(
        answer.body,
        R"({"error":{"message":"The model isn't responding. Try again.","type":"api_error"},"type":"error"})");
}

// Waits (within the tests' limit) until the fake's record holds a line starting with `prefix`.
bool recorded(const fs::path& record, std::string_view prefix) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < limit) {
        // The file is opened anew at each look, so lines added since the last one are seen. A file
        // that doesn't exist yet gives no lines and simply leads to another look.
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(prefix)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(LocalApiForward, AClientThatLeavesBeforeTheServersHeadEndsTheForward) {
    // The process id keeps test processes running at the same time from sharing a record.
    const fs::path record = fs::temp_directory_path() / fmt::format("velmoran-hold-{}.txt", ::getpid());
    // A record left by an earlier process with the same id could satisfy the waits below before
    // anything happened.
    fs::remove(record);
    auto api = with_model_server(fmt::format("record={}\nchat=hold\n", record.string()));
    auto connection = forwarded(*api, 1, kForward);
    // Closing must wait until the server has the request; otherwise the client might leave before
    // the forward began, and the case of a server holding back its head would not be tested.
    ASSERT_TRUE(recorded(record, "request\tPOST /v1/chat/completions"));
    connection->close();
    // The server never sends its head; the forward must not wait for it once nobody reads.
    EXPECT_TRUE(recorded(record, "closed\t/v1/chat/completions"));
    fs::remove(record);
}

TEST(LocalApiForward, ACrashCutsTheAnswerAndTheNextForwardExplainsIt) {
    auto api = with_model_server("stderr=loading the model\nchat=crash\npiece=data: a\\n\\n\n");
    // The 200 went out with the first piece, so the crash can no longer become an error status.
    // The client sees it as a body that lacks its proper end.
    auto cut = forwarded(*api, 1, kForward)->read_answer();
    EXPECT_EQ(cut.status, 200);
    EXPECT_FALSE(cut.complete);
    EXPECT_EQ(cut.body, "data: a\n\n");

    auto explained = forwarded(*api, 2, kForward)->read_answer();
    EXPECT_EQ(explained.status, 503);
    auto body = json::parse(explained.body);
    ASSERT_TRUE(body) << explained.body;
    const std::string message = body->get("error")->get("message")->as_string();
    // Checking the start and the end leaves the text between them free. The exit code 3 is that of
    // the fake after chat=crash.
    EXPECT_TRUE(message.starts_with("The model server stopped while answering (exit code 3)")) << message;
    EXPECT_TRUE(message.ends_with(" Load the model again to continue.")) << message;
    EXPECT_EQ(body->get("error")->get("code")->as_string(), "MODEL_STOPPED");

    // The crash is explained once: the second forward got the exit code, and this third one gets
    // the plain answer for a role that isn't running.
    auto gone = forwarded(*api, 3, kForward)->read_answer();
    EXPECT_EQ(
        gone.body,
        R"({"error":{"code":"MODEL_STOPPED","message":"That model isn't running.","type":"api_error"}})");
}

}  // namespace
}  // namespace velmoran::testing
