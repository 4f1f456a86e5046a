// The server through its commands and over real sockets: start and stop, the discovery file, the gate,
// the routes' refusals and the request log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "json/reader.h"
#include "local_api/fixture.h"

namespace velmoran::testing {
namespace {

// Tests compare these constants with whole response bodies, so spacing, wording and key order all
// count. Keys stand in alphabetical order on each level: "code", "message", "type".
constexpr std::string_view kHostRefusal =
    R"({"error":{"code":null,"message":"This server only answers requests addressed to 127.0.0.1 or localhost.","type":"permission_error"}})";
constexpr std::string_view kOriginRefusal =
    R"({"error":{"code":null,"message":"Web pages can't use the local API. Turn on \"Browser pages\" in Settings → Local API to allow them.","type":"permission_error"}})";
constexpr std::string_view kUnauthorized =
    R"({"error":{"code":"UNAUTHORIZED","message":"Missing or wrong API key. Copy it from Settings → Local API.","type":"authentication_error"}})";
// The messages shape differs from the one above: it has no "code", and an outer "type":"error"
// stands beside the "error" object.
constexpr std::string_view kUnauthorizedMessages =
    R"({"error":{"message":"Missing or wrong API key. Copy it from Settings → Local API.","type":"authentication_error"},"type":"error"})";

// Binary mode keeps the bytes as written, for exact comparison. A file that can't be opened gives
// an empty string, not an error, so a missing file shows up as a mismatch at the caller.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The path comes from the fixture's own app, so it stays right for whichever ApiApp a test has
// made.
std::filesystem::path discovery_file(ApiApp& api) {
    return api.app().app().paths().data_dir / "local-api.json";
}

// A socket that holds a port on 127.0.0.1, as another program would.
struct HeldPort {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port = 0;
    HeldPort() {
        // Zeroing the address leaves sin_port at 0, which asks the kernel to pick a free port at
        // bind time.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 1);
        // getsockname reads this as the size of the buffer and writes back the length used, so it
        // has to be set before the call. The call then fills in the port the kernel picked.
        socklen_t size = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
    // Closing the socket frees the port again, so the object has to live as long as the port must
    // stay busy.
    ~HeldPort() { ::close(fd); }
};

// A runtime_error from opening the connection counts as a refusal. Any other exception type passes
// through and fails the calling test.
bool refuses_connections(std::uint16_t port) {
    try {
        RawConnection connection(port);
        return false;
    } catch (const std::runtime_error&) {
        return true;
    }
}

// A stop only signals the server, so its listener closes a moment later; only a server that never
// closes it runs into the tests' wait limit.
bool comes_to_refuse(std::uint16_t port) {
    // The steady clock keeps the wait independent of changes to the system time. The deadline is
    // looked at only after a connection got through, so at least one attempt is made in any case.
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!refuses_connections(port)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(LocalApiServer, HealthAnswersAnyMethodWithoutKeyAndExactBytes) {
    ApiApp api;
    // The argument says whether browser pages are allowed. The port the server got is both
    // returned and kept in api.port.
    api.start(false);
    for (std::string_view method : {"GET", "POST", "DELETE"}) {
        auto answer = round_trip(api.port, request_text(method, "/health", api.port));
        EXPECT_EQ(answer.status, 200) << method;
        EXPECT_EQ(answer.body, R"({"apiVersion":1,"app":"Velmoran","ok":true,"version":"0.3.0"})") << method;
        EXPECT_EQ(answer.header("Content-Type"), "application/json");
    }
    // Only the exact path is open without a key. With a trailing slash the request needs one, and
    // with a key it turns out to be no route: 401 first, then 404.
    auto slash = round_trip(api.port, request_text("GET", "/health/", api.port));
    EXPECT_EQ(slash.status, 401);
    auto keyed = round_trip(api.port, request_text("GET", "/health/", api.port, {api.bearer()}));
    EXPECT_EQ(keyed.status, 404);
}

TEST(LocalApiServer, HostRefusalsAlsoForHealth) {
    ApiApp api;
    const std::uint16_t port = api.start(false);
    const std::string hosts[] = {"LOCALHOST:" + std::to_string(port), "127.0.0.1",
                                 "[::1]:" + std::to_string(port), "127.0.0.1:" + std::to_string(port + 1),
                                 "localhost.:" + std::to_string(port)};
    for (const auto& host : hosts) {
        // Without a key /v1/models would give 401, so the 403 shows that the host is checked
        // before the key.
        for (std::string_view path : {"/health", "/v1/models"}) {
            auto answer = round_trip(port, fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", path, host));
            EXPECT_EQ(answer.status, 403) << host << path;
            EXPECT_EQ(answer.body, kHostRefusal) << host << path;
        }
    }
    // A missing Host header is refused like a wrong one, not taken as local.
    auto no_host = round_trip(port, "GET /health HTTP/1.1\r\n\r\n");
    EXPECT_EQ(no_host.status, 403);
    auto named = round_trip(port, fmt::format("GET /health HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", port));
    EXPECT_EQ(named.status, 200);
    // Refusals at the gate leave no log entry; the one request that passed does.
    auto log = json::parse(api.app().invoke("local_api_log"));
    // ASSERT ends the test here on failure, since the next line dereferences the parsed value.
    ASSERT_TRUE(log && log->is_array());
    // Five hosts on two paths and the request without a host make eleven refusals. None of them is
    // counted, only the request addressed to localhost.
    EXPECT_EQ(log->as_array().size(), 1u);
}

TEST(LocalApiServer, PagesAreRefusedWhileBrowserPagesIsOff) {
    ApiApp api;
    const std::uint16_t port = api.start(false);
    struct Case {
        std::string_view name;
        std::string_view method;
        std::vector<std::string> headers;
        int status;
        std::string_view body;
    };
    // The presence of an Origin header decides, not its value: an empty one is refused too.
    // OPTIONS gets its bare 204 only without an Origin.
    const Case cases[] = {
        {"origin on health", "GET", {"Origin: https://page.example"}, 403, kOriginRefusal},
        {"empty origin", "GET", {"Origin: "}, 403, kOriginRefusal},
        {"preflight with origin", "OPTIONS", {"Origin: https://page.example"}, 403, kOriginRefusal},
        {"preflight without origin", "OPTIONS", {}, 204, ""},
        {"no origin", "GET", {}, 200, R"({"apiVersion":1,"app":"Velmoran","ok":true,"version":"0.3.0"})"},
    };
    for (const auto& c : cases) {
        auto answer = round_trip(port, request_text(c.method, "/health", port, c.headers));
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body, c.body) << c.name;
        // A browser withholds an answer from a page of another origin when this header is missing,
        // so it must be absent from the accepted answers as well as from the refusals.
        EXPECT_FALSE(answer.header("Access-Control-Allow-Origin")) << c.name;
    }
}

TEST(LocalApiServer, BrowserPagesOnAddsTheThreeHeadersToEveryGatedAnswer) {
    ApiApp api;
    const std::uint16_t port = api.start(true);
    // Requests and statuses are paired by index, so both arrays must change together. The four
    // cases are a preflight for a path that is no route, a missing key, a Host without its port,
    // and a plain success. Refusals need the headers as well, or a page couldn't read the reason.
    const std::string requests[] = {
        request_text("OPTIONS", "/anything", port, {"Origin: https://page.example"}),
        request_text("GET", "/v1/models", port, {"Origin: https://page.example"}),
        fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
        request_text("GET", "/health", port),
    };
    const int statuses[] = {204, 401, 403, 200};
    for (std::size_t i = 0; i < std::size(requests); ++i) {
        auto answer = round_trip(port, requests[i]);
        EXPECT_EQ(answer.status, statuses[i]) << i;
        EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*") << i;
        EXPECT_EQ(answer.header("Access-Control-Allow-Headers"),
                  "authorization, content-type, x-api-key, anthropic-version")
            << i;
        EXPECT_EQ(answer.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS") << i;
    }
    // The loop checks only status and headers, so the preflight is sent once more to see that its
    // body is empty.
    EXPECT_EQ(round_trip(port, requests[0]).body, "");
}

TEST(LocalApiServer, RefusalsComeInOrderKeyRouteMethodBodyInBothShapes) {
    ApiApp api;
    const std::uint16_t port = api.start(false);
    // bearer() gives a complete header line, in the same form as the "Origin: ..." entries, so it
    // can go straight into the header list.
    const std::string key = api.bearer();
    struct Case {
        std::string_view name;
        std::string_view method;
        std::string_view path;
        bool keyed;
        std::string_view body;
        int status;
        std::string_view answer;
    };
    const std::string_view bad_body =
        R"({"error":{"code":"BAD_REQUEST","message":"The request body must be a JSON object.","type":"invalid_request_error"}})";
    const std::string_view bad_body_messages =
        R"({"error":{"message":"The request body must be a JSON object.","type":"invalid_request_error"},"type":"error"})";
    const std::string_view not_found =
        R"({"error":{"code":"NOT_FOUND","message":"No such route. See /v1/models, /v1/chat/completions and /v1/messages.","type":"not_found_error"}})";
    const std::string_view not_found_messages =
        R"({"error":{"message":"No such route. See /v1/models, /v1/chat/completions and /v1/messages.","type":"not_found_error"},"type":"error"})";
    const std::string_view not_allowed =
        R"({"error":{"code":null,"message":"Method not allowed.","type":"invalid_request_error"}})";
    // The rows follow the order of the checks: a row passes the earlier ones and fails the next.
    // "/nowhere" gives 401 without a key and 404 only with one. The path picks the shape before
    // any route is found, so /v1/messages/count gets the messages shape though it is no route.
    // "[]", "null" and "1" are valid JSON but not objects, while "" and "{" don't parse; they all
    // end in the same 400.
    const Case cases[] = {
        {"no key", "GET", "/v1/models", false, "", 401, kUnauthorized},
        {"no key, messages", "POST", "/v1/messages", false, "{}", 401, kUnauthorizedMessages},
        {"no key, unknown path", "GET", "/nowhere", false, "", 401, kUnauthorized},
        {"no key, messages continuation", "POST", "/v1/messages/count", false, "{}", 401,
         kUnauthorizedMessages},
        {"unknown path", "GET", "/nowhere", true, "", 404, not_found},
        {"messages continuation", "POST", "/v1/messages/count", true, "{}", 404, not_found_messages},
        {"upper-case V", "GET", "/V1/models", true, "", 404, not_found},
        {"GET a POST route", "GET", "/v1/chat/completions", true, "", 405, not_allowed},
        {"POST a GET route", "POST", "/v1/models", true, "{}", 405, not_allowed},
        {"array body", "POST", "/v1/chat/completions", true, "[]", 400, bad_body},
        {"null body", "POST", "/v1/chat/completions", true, "null", 400, bad_body},
        {"empty body", "POST", "/v1/chat/completions", true, "", 400, bad_body},
        {"cut body", "POST", "/v1/chat/completions", true, "{", 400, bad_body},
        {"messages shape", "POST", "/v1/messages", true, "1", 400, bad_body_messages},
    };
    for (const auto& c : cases) {
        std::vector<std::string> headers;
        if (c.keyed) headers.push_back(key);
        auto answer = round_trip(port, request_text(c.method, c.path, port, headers, c.body));
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body, c.answer) << c.name;
    }
    // HEAD has no special case: it is a method the route doesn't take, answered without its body.
    RawConnection head(port);
    head.send(request_text("HEAD", "/v1/models", port, {key}));
    // The true tells the reader to expect no body, since an answer to HEAD ends after its headers
    // whatever Content-Length says.
    EXPECT_EQ(head.read_answer(true).status, 405);
    // Using the same connection shows that no body bytes followed the 405: they would be read as
    // the start of this answer.
    head.send(request_text("GET", "/health", port));
    EXPECT_EQ(head.read_answer().status, 200);
}

TEST(LocalApiServer, OversizedBodyGetsPlainTextAndNoLogEntry) {
    ApiApp api;
    // Browser pages are on here so that the missing allow header below means something: this
    // refusal is made before the step that adds the headers.
    const std::uint16_t port = api.start(true);
    // 17 << 20 is 17,825,792 bytes, one MiB above the limit of 16 << 20, or 16,777,216.
    const std::string body((17u << 20), 'x');
    auto answer = round_trip(port, request_text("POST", "/v1/chat/completions", port, {api.bearer()}, body));
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(answer.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_FALSE(answer.header("Access-Control-Allow-Origin"));
    // Also without a key or with a wrong host: the limit comes before the gate.
    auto hostless =
        round_trip(port, fmt::format("POST /x HTTP/1.1\r\nContent-Length: {}\r\n\r\n", body.size()));
    // Only the headers were sent, so the declared Content-Length alone brings the refusal, without
    // waiting for a body.
    EXPECT_EQ(hostless.status, 413);
    EXPECT_EQ(api.app().invoke("local_api_log"), "[]");
    // A body just at the limit is taken.
    const std::string largest(16u << 20, ' ');
    auto taken =
        round_trip(port, request_text("POST", "/v1/chat/completions", port, {api.bearer()}, largest));
    // Spaces alone are no JSON object, so a 400 means that the body passed the size limit and got
    // as far as the parser.
    EXPECT_EQ(taken.status, 400);
}

TEST(LocalApiServer, TheLogKeepsTheNewest200WithTheirDetails) {
    ApiApp api;
    const std::uint16_t port = api.start(false);
    RawConnection connection(port);
    // One connection, kept alive: also shows that answers leave it open for the next request.
    connection.send(request_text("POST", "/first", port, {}, R"({"model":"m1"})"));
    EXPECT_EQ(connection.read_answer().status, 401);
    // The POST above and these 199 requests make exactly 200 entries, so the log is full but has
    // dropped nothing yet.
    for (int i = 0; i < 199; ++i) {
        connection.send(request_text("GET", "/health?n=" + std::to_string(i), port));
        connection.read_answer();
    }
    auto full = json::parse(api.app().invoke("local_api_log"));
    ASSERT_TRUE(full && full->is_array());
    ASSERT_EQ(full->as_array().size(), 200u);
    // Entries run from oldest to newest. The model is recorded even though the request was refused
    // for its missing key.
    const json::Value& first = full->as_array()[0];
    EXPECT_EQ(first.get("method")->as_string(), "POST");
    EXPECT_EQ(first.get("path")->as_string(), "/first");
    EXPECT_EQ(first.get("model")->as_string(), "m1");
    EXPECT_EQ(first.get("status")->as_u64(), 401u);
    EXPECT_EQ(first.get("error")->as_string(), "Unauthorized");
    const json::Value& health = full->as_array()[1];
    // The request was for /health?n=0; the log keeps the path without its query.
    EXPECT_EQ(health.get("path")->as_string(), "/health");
    EXPECT_TRUE(health.get("model")->is_null());
    EXPECT_TRUE(health.get("error")->is_null());
    // The record's keys, in their order, all written.
    const std::string text = api.app().invoke("local_api_log");
    // Looking values up in parsed JSON says nothing about key order, so the raw text is searched
    // instead.
    EXPECT_TRUE(text.starts_with(R"([{"at":)")) << text;
    EXPECT_NE(text.find(R"(,"method":"POST","path":"/first","model":"m1","status":401,"ms":)"),
              std::string::npos);

    // This is entry 201. It pushes out "/first", so the oldest is now a health request and the new
    // one sits at index 199.
    connection.send(request_text("GET", "/nowhere", port, {api.bearer()}));
    EXPECT_EQ(connection.read_answer().status, 404);
    auto after = json::parse(api.app().invoke("local_api_log"));
    ASSERT_EQ(after->as_array().size(), 200u);
    EXPECT_EQ(after->as_array()[0].get("path")->as_string(), "/health");
    EXPECT_EQ(after->as_array()[199].get("error")->as_string(), "Not Found");

    EXPECT_EQ(api.app().invoke("local_api_log_clear"), "null");
    EXPECT_EQ(api.app().invoke("local_api_log"), "[]");
}

TEST(LocalApiServer, DiscoveryFileWhileRunningGoneAfterStop) {
    ApiApp api;
    const std::uint16_t port = api.start(false);
    // The file is read as soon as start returns, so it must be complete by then. The pid is that
    // of the test process, as the server runs inside it. Doubled braces in the format string stand
    // for single ones.
    EXPECT_EQ(read_file(discovery_file(api)),
              fmt::format(R"({{"apiVersion":1,"host":"127.0.0.1","pid":{},"port":{}}})", ::getpid(), port));
    EXPECT_EQ(api.app().invoke("local_api_stop"), "null");
    // The file must be gone when the stop returns, while the listener may close a little later,
    // which is why only the port check waits.
    EXPECT_FALSE(std::filesystem::exists(discovery_file(api)));
    EXPECT_TRUE(comes_to_refuse(port));

    // A stop with nothing running still removes a file a crashed run left behind.
    std::ofstream(discovery_file(api)) << "{}";
    EXPECT_EQ(api.app().invoke("local_api_stop"), "null");
    EXPECT_FALSE(std::filesystem::exists(discovery_file(api)));
}

TEST(LocalApiServer, AKeptConnectionGetsNoAnswerOnceTheStopReturns) {
    // Many rounds, since the request can reach the connection before or after the stop's wake-up.
    for (int round = 0; round < 50; ++round) {
        ApiApp api;
        const std::uint16_t port = api.start(false);
        RawConnection kept(port);
        kept.send(request_text("GET", "/health", port));
        // This first answer proves that the server had taken up the connection before the stop, so
        // the later silence can't come from a connection that never worked.
        ASSERT_EQ(kept.read_answer().status, 200);
        EXPECT_EQ(api.app().invoke("local_api_stop"), "null");
        // The send stands outside EXPECT_THROW: only the read may fail, and an exception from here
        // would fail the test.
        kept.send(request_text("GET", "/health", port));
        EXPECT_THROW(kept.read_answer(), std::runtime_error) << "round " << round;
    }
}

TEST(LocalApiServer, ARestartOnTheSamePortReplacesTheServer) {
    ApiApp api;
    const std::uint16_t port = api.start(false);
    RawConnection idle(port);  // an idle keep-alive connection must not hold the old server up
    // The second start names the port that the first server still holds, so the restart must not
    // report its own earlier listener as another program.
    EXPECT_EQ(api.start(false, port), port);
    EXPECT_EQ(round_trip(port, request_text("GET", "/health", port)).status, 200);
}

TEST(LocalApiServer, AHeldPortGivesTheBusySentenceAndLeavesNothingRunning) {
    ApiApp api;
    const std::uint16_t running = api.start(false);
    // Made after the start, so its port differs from the running server's. It stays held until the
    // test ends.
    HeldPort held;
    EXPECT_EQ(
        api.app().invoke_error("local_api_start", fmt::format(R"({{"port":{},"cors":false}})", held.port)),
        fmt::format("Port {} is busy: another program uses it. Pick another port.", held.port));
    // The failed start doesn't bring the earlier server back: its port closes and its discovery
    // file goes too.
    EXPECT_TRUE(comes_to_refuse(running));
    EXPECT_FALSE(std::filesystem::exists(discovery_file(api)));
}

TEST(LocalApiServer, StartArgumentsAreRefusedBeforeAnythingStops) {
    ApiApp api;
    const std::uint16_t port = api.start(false);
    // 70000 is above 65535, the largest u16. The second call has a valid port but no cors, so it
    // reaches the other refusal.
    EXPECT_EQ(
        api.app().invoke_error("local_api_start", R"({"port":70000,"cors":false})"),
        "invalid args `port` for command `local_api_start`: invalid value: integer `70000`, expected u16");
    EXPECT_EQ(api.app().invoke_error("local_api_start", R"({"port":1})"),
              "invalid args `cors` for command `local_api_start`: command local_api_start missing required "
              "key cors");
    // Unlike a busy port, bad arguments leave the running server untouched, and it still answers
    // on its old port.
    EXPECT_EQ(round_trip(port, request_text("GET", "/health", port)).status, 200);
}

}  // namespace
}  // namespace velmoran::testing
