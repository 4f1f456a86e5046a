// hf_gguf_header through the command layer against the scripted peer as Hugging Face, and the naming
// rule of the files it may ask for.
#include <gtest/gtest.h>

#include <string>

#include "framework/call.h"
#include "models/support.h"
#include "runtime/gguf_header.h"

namespace velmoran::models::test {
namespace {

// Two mebibytes, 2 * 1024 * 1024. A range counts from zero and includes its last byte, so the same
// size reads "bytes=0-2097151" in the Range checks.
constexpr std::size_t kHead = 2'097'152;

// Both names go into the JSON unescaped, so a quote or backslash in either would break the
// payload.
framework::Reply header_of(Fixture& f, std::string_view repo, std::string_view path) {
    return f.app->call("hf_gguf_header", framework::Payload::json_text(
                                             fmt::format(R"({{"repo":"{}","path":"{}"}})", repo, path)));
}

// The iterator pair keeps zero bytes, which pattern() produces, so comparisons cover the whole
// body.
std::string bytes_of(const framework::Reply& reply) {
    return std::string(reply.bytes.begin(), reply.bytes.end());
}

// Calls hf_file_url directly, with no peer or app. A name outside the rule is refused, not
// repaired: a space does not become "%20".
TEST(HfFileUrl, AcceptsOnlyPlainRepositoryAndFileNames) {
    const std::string long_segment(129, 'a');
    struct Case {
        std::string_view name;
        std::string repo, path;
        std::string expected;  // empty: refused
    };
    // The lengths sit on both sides of the limit: 123 letters and the five characters of ".gguf"
    // make a path of 128, which passes, while a repository segment of 129 is refused. Each refused
    // row pairs one bad name with a good one, so it shows which was at fault.
    const Case cases[] = {
        {"plain", "org/repo", "m.gguf", "https://huggingface.co/org/repo/resolve/main/m.gguf"},
        {"three path segments", "org/repo", "a/b/m-Q4_K.gguf",
         "https://huggingface.co/org/repo/resolve/main/a/b/m-Q4_K.gguf"},
        {"128 characters", "org/repo", std::string(123, 'a') + ".gguf",
         "https://huggingface.co/org/repo/resolve/main/" + std::string(123, 'a') + ".gguf"},
        {"repo of three segments", "a/b/c", "m.gguf", ""},
        {"repo of one segment", "repo", "m.gguf", ""},
        {"capital extension", "org/repo", "m.GGUF", ""},
        {"four path segments", "org/repo", "a/b/c/m.gguf", ""},
        {"two dots", "org/..", "m.gguf", ""},
        {"leading dot", "org/repo", ".hidden/m.gguf", ""},
        {"space", "org/re po", "m.gguf", ""},
        {"non-ASCII letter", "org/répo", "m.gguf", ""},
        {"129 characters", "org/" + long_segment, "m.gguf", ""},
        {"empty segment", "org/repo", "a//m.gguf", ""},
        {"only the extension", "org/repo", ".gguf", ""},
    };
    // A refusal is an empty optional, which value_or turns into the table's empty string.
    for (const auto& c : cases)
        EXPECT_EQ(hf_file_url(c.repo, c.path, kHost).value_or(""), c.expected) << c.name;
}

TEST(HfGgufHeader, CutsAnAnswerThatIgnoresTheRangeAtTwoMebibytes) {
    // More than the head arrives, and the peer holds the connection after 3 MiB: only a client that closes
    // it at the cap gets its answer.
    Fixture f = start(
        {route("/org/repo/resolve/main/m.gguf",
               {R"({"status":200,"big":{"bytes":5242880,"chunk":65536},"stall_after_bytes":3145728})"})});
    auto reply = header_of(f, "org/repo", "m.gguf");
    ASSERT_EQ(reply.kind, framework::Reply::Kind::Bytes) << reply.text;
    // Of the 5,242,880 scripted bytes exactly the first 2,097,152 are handed over, and the cut
    // counts as success, not as an error.
    EXPECT_EQ(bytes_of(reply), std::string(kHead, 'x'));
    auto requests = f.peer->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=0-2097151");
    // The peer may notice the closed connection only after the reply is back, so its list is
    // polled. Past the limit the loop just ends and the check below fails.
    const auto limit = std::chrono::steady_clock::now() + velmoran::testing::kWaitLimit;
    while (f.peer->left().empty() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(f.peer->left(), std::vector<std::uint64_t>{requests[0].connection});
}

TEST(HfGgufHeader, AnswersAShortFileWholeAlsoThroughARedirect) {
    // 5000 bytes are fewer than the head asks for, so the answer is the whole file. It comes once
    // with status 206 and once with 200, and both are accepted.
    const std::string small = pattern(5000);
    Fixture f = start(
        {route("/org/repo/resolve/main/small.gguf", {answer(206, small)}),
         route("/org/repo/resolve/main/moved.gguf",
               {answer(302, "", fmt::format(R"("headers":[["Location","https://{}/blob"]])", kOtherHost))}),
         route("/blob", {answer(200, small)})});
    for (std::string_view path : {"small.gguf", "moved.gguf"}) {
        auto reply = header_of(f, "org/repo", path);
        ASSERT_EQ(reply.kind, framework::Reply::Kind::Bytes) << path << ": " << reply.text;
        EXPECT_EQ(bytes_of(reply), small) << path;
    }
    auto requests = f.peer->requests();
    // One request for small.gguf and two for moved.gguf: the redirect and its target. Index 2 is
    // therefore the one to the second host, which must carry that Host and still the Range.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].header("Host"), std::string(kOtherHost));
    EXPECT_EQ(requests[2].header("Range"), "bytes=0-2097151");
}

TEST(HfGgufHeader, AnswersEachFailureWithItsSentence) {
    // The stalls differ in what arrives first: nothing for silent.gguf, the head and 100 body
    // bytes for stops.gguf. That decides between the "Couldn't reach" and the "download stopped"
    // sentence.
    Fixture f =
        start({route("/org/repo/resolve/main/gone.gguf", {answer(404, pattern(100000))}),
               route("/org/repo/resolve/main/silent.gguf", {R"({"stall_before_head":true})"}),
               route("/org/repo/resolve/main/stops.gguf",
                     {answer(200, pattern(5000), R"("stall_after_bytes":100)")})},
              // Long enough for a loaded machine to get the head of "stops.gguf" in time.
              [](runtime::Options& options) { options.header_limits.total = std::chrono::seconds(3); });
    struct Case {
        std::string_view name;
        std::string path;
        std::string sentence;
    };
    const Case cases[] = {
        {"404", "gone.gguf", "Hugging Face answered HTTP 404"},
        {"bad name", "m.bin", "invalid model file"},
        {"stall before the head", "silent.gguf",
         "Couldn't reach Hugging Face: it took too long to answer. Try again; if it keeps happening, check "
         "the "
         "connection (or the server's address)."},
        {"stall in the body", "stops.gguf",
         "The download stopped: it took too long to answer. Try again; if it keeps happening, check the "
         "connection (or the server's address)."},
    };
    for (const auto& c : cases) {
        // The peer's count grows across the rows, so it is taken anew before each call. For
        // "m.bin" it must not move: the name is refused before anything is sent.
        const std::size_t before = f.requests();
        auto reply = header_of(f, "org/repo", c.path);
        EXPECT_EQ(reply.kind, framework::Reply::Kind::Error) << c.name;
        EXPECT_EQ(reply.text, c.sentence) << c.name;
        if (c.name == "bad name") {
            EXPECT_EQ(f.requests(), before) << c.name;
        }
    }
}

// The window tests' network settings (host pins and the fakes' CA) reach the runtime's clients when no
// runtime options of their own are given: the header and a model download go to the pinned fake.
TEST(HfGgufHeader, FollowsTheTestFlavoursPinnedHosts) {
    const std::string file = pattern(3000);
    // The peer starts before the app because the pin needs its port and the clients need its CA.
    // The route holds one answer for each request: the header's, then the download's.
    auto peer = Peer::start(script({route("/org/repo/resolve/main/m.gguf", {answer(206, file), answer(200, file)})}),
                            PeerOptions{.tls = true, .tls_hosts = {std::string(kHost)}});
    TestApp::Options options;
    options.setup.provider_network =
        lib::ProviderNetwork{{{std::string(kHost), 0, "127.0.0.1", peer->port()}}, peer->ca_pem()};
    TestApp app(std::move(options));
    auto reply = app.call("hf_gguf_header", framework::Payload::json_text(R"({"repo":"org/repo","path":"m.gguf"})"));
    ASSERT_EQ(reply.kind, framework::Reply::Kind::Bytes) << reply.text;
    EXPECT_EQ(bytes_of(reply), file);
    // The command answers "null" without waiting for the file, hence the polling below. The
    // request gives size 0 and no hash, so only the byte comparison at the end checks the content.
    EXPECT_EQ(app.invoke("model_download", fmt::format(R"({{"request":{{"modelId":"m","files":[{{"url":"{}","name":"m.gguf","sizeBytes":0,"sha256":null}}],"sha256":null}}}})",
                                                       url_of("m.gguf"))),
              "null");
    const auto limit = std::chrono::steady_clock::now() + velmoran::testing::kWaitLimit;
    const auto dest = app.app().paths().data_dir / "models" / "m" / "m.gguf";
    while (!fs::exists(dest) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(read_file(dest), file);
    EXPECT_EQ(peer->requests().size(), 2u);
}

}  // namespace
}  // namespace velmoran::models::test
