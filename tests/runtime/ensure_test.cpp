// runtime_ensure through the command layer, as the frontend calls it, against a TLS mirror on loopback
// that serves the test archives under the production layout <base>/<tag>/<name>.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "runtime/failure.h"
#include "runtime/runtime.h"
#include "runtime/support.h"
#include "support/peer.h"
#include "support/test_app.h"

namespace velmoran::runtime {
namespace {

namespace fs = std::filesystem;
using velmoran::testing::Peer;
using velmoran::testing::PeerOptions;
using velmoran::testing::TestApp;

const fs::path kFixtures = VELMORAN_ENGINE_FIXTURES;
// The archive that installs and passes its version check; the tests that need a working engine use
// it.
constexpr std::string_view kEngine = "llama-b12110-bin-ubuntu-x64.tar.gz";
// Its words are checked where the failure texts are tested.
constexpr std::string_view kMissingLibrary = kMissingLibrarySentence;

// Puts a word between the platform and the architecture: "nolib" gives
// llama-b12110-bin-ubuntu-nolib-x64.tar.gz. These names fit the asset rules, so a request for one
// gets past validation.
std::string variant(std::string_view middle) {
    return fmt::format("llama-b12110-bin-ubuntu-{}-x64.tar.gz", middle);
}

// The same bytes are served by the mirror and measured for the expected progress counts, so the
// tests hold no archive sizes of their own.
std::string archive_bytes(std::string_view name) {
    return test::read_file(kFixtures / "mirror" / "b12110" / name);
}

// Archives are binary while the mirror's script is JSON text, so their bytes travel in this form.
// Three bytes become four characters, and a shorter rest is padded with "=".
std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round for an input of fewer than two
    // bytes. An empty input falls through to an empty result.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts matter: a byte from 0x80 up may be a negative char, and its sign bits would
        // push the first table index out of range. For the bytes 4D 61 6E, v is 0x4D616E, the
        // indices are 19, 22, 5 and 46, and the text is "TWFu".
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    }
    // One byte is left, as with 4 bytes in all where i stops at 3. Its 8 bits need two characters:
    // 4D gives the indices 19 and 16, so "TQ==".
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        // Two bytes are left, 16 bits, which need three characters: 4D 61 gives "TWE=".
        const unsigned v =
            (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
    }
    return out;
}

// A route of the mirror for one archive; `extra` adds members to its one answer.
std::string route(std::string_view name, std::string_view extra = "") {
    // Doubled braces are how fmt writes a single one. The comma is added only together with
    // `extra`, since a trailing comma would make the script invalid JSON. `extra` itself must be
    // complete JSON members, such as "delay_head_ms":300.
    return fmt::format(R"({{"method":"GET","path":"/mirror/b12110/{}","answers":[{{"body_b64":"{}"{}{}}}]}})",
                       name, base64(archive_bytes(name)), extra.empty() ? "" : ",", extra);
}

std::string script(const std::vector<std::string>& routes) {
    return fmt::format(R"({{"routes":[{}]}})", fmt::join(routes, ","));
}

std::unique_ptr<Peer> mirror(const std::vector<std::string>& routes) {
    // TLS is needed because app_with builds an https address; the app accepts the certificate
    // through the CA text that the peer hands out.
    return Peer::start(script(routes), PeerOptions{.tls = true});
}

// The three limits are, in order, the wait for the head of the answer, the wait for further bytes,
// and the engine's version run. The failure cases below shorten one of them at a time.
Limits short_limits() {
    // Long enough for a loaded machine, short enough that the time-out cases end at once.
    return Limits{std::chrono::seconds(20), std::chrono::seconds(20), std::chrono::seconds(20)};
}

// The test app with the test catalogue and its mirror at `base` (a port), trusting the mirror's CA.
std::unique_ptr<TestApp> app_with(std::uint16_t port, const std::string& ca_pem,
                                  Limits limits = short_limits()) {
    auto catalogue = Catalogue::parse(test::read_file(kFixtures / "catalogue.tsv"));
    // A catalogue that does not parse is a broken fixture, so this throws instead of letting every
    // later request fail as an unknown file.
    if (!catalogue) throw std::runtime_error(catalogue.error().message);
    auto options = std::make_shared<Options>();
    options->catalogue = std::move(*catalogue);
    // Only the base is replaced. Tag and name are appended by the code under test, which is why
    // the routes must use /mirror/b12110/<name>.
    options->mirror_base = fmt::format("https://localhost:{}/mirror", port);
    options->extra_ca_pem = ca_pem;
    options->pins = {{"localhost", port, "127.0.0.1"}};
    options->limits = limits;
    TestApp::Options app_options;
    app_options.setup.runtime = std::move(options);
    return std::make_unique<TestApp>(std::move(app_options));
}

// For tests with a running mirror. Those that want no server call app_with themselves, with a port
// that refuses connections and no CA.
std::unique_ptr<TestApp> app_for(const Peer& peer, Limits limits = short_limits()) {
    return app_with(peer.port(), peer.ca_pem(), limits);
}

// The names are put between quotes without escaping, so they must contain no quote or backslash.
// An empty list gives "assets":[].
std::string ensure_args(std::string_view backend, const std::vector<std::string>& assets) {
    std::vector<std::string> quoted;
    for (const auto& a : assets)
        quoted.push_back("\"" + a + "\"");
    return fmt::format(R"({{"backend":"{}","assets":[{}]}})", backend, fmt::join(quoted, ","));
}

// Spells out the folder layout the installer is expected to use: each backend has a folder of its
// own below the build's tag.
fs::path build_folder(TestApp& app, std::string_view backend = "cpu") {
    return app.app().paths().data_dir / "runtime" / "b12110" / backend;
}

// Gives the events so far in the order they were sent. On the way it also checks that no event of
// another name was among them.
std::vector<std::string> payloads(TestApp& app) {
    std::vector<std::string> out;
    for (const auto& event : app.capture().events()) {
        EXPECT_EQ(event.name, "runtime-progress");
        out.push_back(event.payload);
    }
    return out;
}

// Events are compared as whole texts, so the order of the members, the spelling "receivedBytes"
// and a null for an unknown total are all part of what the frontend is promised.
std::string progress(std::string_view phase, std::uint64_t received, std::optional<std::uint64_t> total,
                     std::string_view backend = "cpu") {
    return fmt::format(R"({{"backend":"{}","phase":"{}","receivedBytes":{},"totalBytes":{},"error":null}})",
                       backend, phase, received, total ? std::to_string(*total) : "null");
}

// A failed event reports 0 bytes and no total, however much had arrived before. The sentence goes
// in unescaped, so this helper suits only texts without quotes.
std::string failed(std::string_view sentence, std::string_view backend = "cpu") {
    return fmt::format(
        R"({{"backend":"{}","phase":"failed","receivedBytes":0,"totalBytes":null,"error":"{}"}})", backend,
        sentence);
}

// Looks for the quoted member and not the bare word, so a phase name that turns up inside an error
// sentence does not count.
std::vector<std::string> in_phase(const std::vector<std::string>& events, std::string_view phase) {
    std::vector<std::string> out;
    const std::string marker = fmt::format(R"("phase":"{}")", phase);
    for (const auto& e : events)
        if (e.find(marker) != std::string::npos) out.push_back(e);
    return out;
}

bool is_executable(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// The downloading events come first, each with the bytes so far of the one total; then the rest.
void expect_downloading_then(const std::vector<std::string>& events, std::optional<std::uint64_t> total,
                             const std::vector<std::string>& rest) {
    // There must be at least one downloading event. This also keeps the subtraction from
    // events.end() below within the vector; on failure only this helper returns, not the test that
    // called it.
    ASSERT_GT(events.size(), rest.size());
    const std::string start = R"({"backend":"cpu","phase":"downloading","receivedBytes":)";
    const std::string end =
        fmt::format(R"(,"totalBytes":{},"error":null}})", total ? std::to_string(*total) : "null");
    // Adding on the left avoids an unsigned subtraction. With 5 events and 2 in `rest`, i runs
    // over 0, 1 and 2.
    for (std::size_t i = 0; i + rest.size() < events.size(); ++i) {
        // How many bytes each event reports depends on how the data arrives, so only the text
        // around that number is fixed.
        EXPECT_TRUE(events[i].starts_with(start) && events[i].ends_with(end)) << events[i];
    }
    EXPECT_EQ(std::vector<std::string>(events.end() - static_cast<std::ptrdiff_t>(rest.size()), events.end()),
              rest);
}

TEST(RuntimeEnsure, InstallsOnceAndThenAnswersAtOnce) {
    const std::string bytes = archive_bytes(kEngine);
    auto peer = mirror({route(kEngine)});
    auto app = app_for(*peer);

    EXPECT_EQ(app->invoke("runtime_ensure", ensure_args("cpu", {std::string(kEngine)})), "null");
    // Extracting repeats the full byte count as both received and total, whereas ready goes back
    // to 0 and no total.
    expect_downloading_then(
        payloads(*app), bytes.size(),
        {progress("extracting", bytes.size(), bytes.size()), progress("ready", 0, std::nullopt)});
    const fs::path build = build_folder(*app);
    EXPECT_TRUE(is_executable(build / "build/bin/llama-server"));
    EXPECT_TRUE(fs::is_regular_file(build / "ready-signed"));
    // The archive is downloaded into the build folder and has to be gone once the install has
    // succeeded.
    EXPECT_FALSE(fs::exists(build / kEngine));
    // An ASSERT, because the lines below index into the requests.
    ASSERT_EQ(peer->requests().size(), 1u);
    EXPECT_EQ(peer->requests()[0].target, fmt::format("/mirror/b12110/{}", kEngine));
    EXPECT_EQ(peer->requests()[0].header("User-Agent"), "Velmoran (desktop assistant)");

    // The marker now exists, so the second call must succeed without any new event and without
    // asking the mirror again.
    const std::size_t events = app->capture().events().size();
    EXPECT_EQ(app->invoke("runtime_ensure", ensure_args("cpu", {std::string(kEngine)})), "null");
    EXPECT_EQ(app->capture().events().size(), events);
    EXPECT_EQ(peer->requests().size(), 1u);
}

TEST(RuntimeEnsure, TwoRequestsAtOnceDownloadOnce) {
    // Holding back the head for 300 ms keeps the first download under way while the second request
    // comes in. Without the delay the first could finish early, and the test would only repeat the
    // already installed case.
    auto peer = mirror({route(kEngine, R"("delay_head_ms":300)")});
    auto app = app_for(*peer);
    const std::string args = ensure_args("cpu", {std::string(kEngine)});
    // start gives a future at once, where invoke would wait for the answer, so both requests can
    // be open together.
    auto first = app->start("runtime_ensure", framework::Payload::json_text(args));
    auto second = app->start("runtime_ensure", framework::Payload::json_text(args));
    // Waiting with a limit turns a deadlock between the two requests into a failed test instead of
    // a hanging one; get is called only when the result is there.
    ASSERT_EQ(first.wait_for(velmoran::testing::kWaitLimit), std::future_status::ready);
    ASSERT_EQ(second.wait_for(velmoran::testing::kWaitLimit), std::future_status::ready);
    EXPECT_EQ(velmoran::testing::describe(first.get()), "null");
    EXPECT_EQ(velmoran::testing::describe(second.get()), "null");
    // Both callers succeed, yet there is one download and one ready event: the second request
    // shares the outcome and does not announce it again.
    EXPECT_EQ(peer->requests().size(), 1u);
    const auto events = payloads(*app);
    EXPECT_EQ(std::count(events.begin(), events.end(), progress("ready", 0, std::nullopt)), 1);
}

TEST(RuntimeEnsure, FollowsTheMirrorsRedirects) {
    // The Location is a path without a host, so the client has to resolve it against the address
    // it asked for.
    const std::string moved = fmt::format(
        R"({{"method":"GET","path":"/mirror/b12110/{0}","answers":[{{"status":302,"headers":[["Location","/files/{0}"]]}}]}})",
        kEngine);
    const std::string files =
        fmt::format(R"({{"method":"GET","path":"/files/{}","answers":[{{"body_b64":"{}"}}]}})", kEngine,
                    base64(archive_bytes(kEngine)));
    auto peer = mirror({moved, files});
    auto app = app_for(*peer);
    EXPECT_EQ(app->invoke("runtime_ensure", ensure_args("cpu", {std::string(kEngine)})), "null");
    EXPECT_TRUE(fs::is_regular_file(build_folder(*app) / "ready-signed"));
    // The first request is the catalogue's address and the second the one it was sent to. The file
    // is held against the same digest, whichever path it came by.
    ASSERT_EQ(peer->requests().size(), 2u);
    EXPECT_EQ(peer->requests()[1].target, fmt::format("/files/{}", kEngine));
}

TEST(RuntimeEnsure, RefusesMalformedRequestsWithoutAnEvent) {
    // Nothing listens on this port. A request that wrongly got past validation would end with
    // another error than the ones expected here.
    auto app = app_with(velmoran::testing::refused_port(), "");
    struct Case {
        std::string_view name, args, error;
    };
    // The first four reach the command and are refused by its own rules; in the "climbing name"
    // case a valid first asset does not save the list. The last two fail earlier, while the
    // arguments are read, and so carry the framework's wording.
    const Case cases[] = {
        {"no assets", R"({"backend":"cpu","assets":[]})", "invalid runtime request"},
        {"upper-case backend", R"({"backend":"CPU","assets":["llama-b12110-bin-ubuntu-x64.tar.gz"]})",
         "invalid runtime request"},
        {"unknown backend", R"({"backend":"rocm","assets":["llama-b12110-bin-ubuntu-x64.tar.gz"]})",
         "invalid runtime request"},
        {"climbing name",
         R"({"backend":"cpu","assets":["llama-b12110-bin-ubuntu-x64.tar.gz","llama-b12110-bin-..x.zip"]})",
         "invalid runtime request"},
        {"assets missing", R"({"backend":"cpu"})",
         "invalid args `assets` for command `runtime_ensure`: command runtime_ensure missing required key "
         "assets"},
        {"assets a text", R"({"backend":"cpu","assets":"llama-b12110-bin-ubuntu-x64.tar.gz"})",
         "invalid args `assets` for command `runtime_ensure`: invalid type: string "
         "\"llama-b12110-bin-ubuntu-x64.tar.gz\", expected a sequence"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app->invoke_error("runtime_ensure", c.args), c.error) << c.name;
    // A malformed request is refused before any work begins: no failed event, and no build folder.
    // An unknown but well-formed name does send a failed event, as the next test shows.
    EXPECT_TRUE(app->capture().events().empty());
    EXPECT_FALSE(fs::exists(build_folder(*app)));
}

TEST(RuntimeEnsure, TheCommittedCatalogueKnowsNoArchiveYet) {
    // No options are passed, so this app runs with the built-in catalogue and mirror address
    // instead of the fixtures.
    TestApp app;
    // The chat engine's rows; the image engine's are its own install's.
    std::vector<CatalogueRow> mirror_rows;
    for (const auto& row : Catalogue::built_in().mirror)
        if (row.tag == kLlamaTag) mirror_rows.push_back(row);
    // With no rows the loop below would check nothing and the test would pass empty.
    ASSERT_FALSE(mirror_rows.empty());
    for (const auto& row : mirror_rows) {
        const std::string sentence =
            fmt::format("The chat engine file {} isn't one this version knows; update the app.", row.name);
        app.capture();
        EXPECT_EQ(app.invoke_error("runtime_ensure", ensure_args("vulkan", {row.name})), sentence)
            << row.name;
        // Looks at the newest event, which belongs to this row because the calls run one after
        // another.
        EXPECT_EQ(payloads(app).back(), failed(sentence, "vulkan"));
    }
    // One event for each refused row, so a refusal is announced once and no downloading event
    // comes before it.
    EXPECT_EQ(app.capture().events().size(), mirror_rows.size());
}

// One way for an install to fail. An empty `routes` means the mirror serves the working engine,
// and `sentence` is expected both as the command's error and inside the failed event. `limits`
// comes last so that most cases can leave it out.
struct Failure {
    std::string name;
    std::vector<std::string> routes;
    std::vector<std::string> assets;
    std::string sentence;
    Limits limits = short_limits();
};

TEST(RuntimeEnsure, EachFailureEndsWithItsSentenceAndOneFailedEvent) {
    const std::string nolib = variant("nolib");
    const std::string tampered = variant("tampered");
    const std::string noengine = variant("noengine");
    const std::string linkout = variant("linkout");
    const std::string text = variant("text");
    const std::string silent = variant("silent");
    const std::string hang = variant("hang");
    const std::string loader = variant("loader");
    const std::string engine(kEngine);
    // In each of these three only one limit is short, so a time-out at 300 ms can come from no
    // other stage.
    const Limits quick_head{std::chrono::milliseconds(300), std::chrono::seconds(20),
                            std::chrono::seconds(20)};
    const Limits quick_chunk{std::chrono::seconds(20), std::chrono::milliseconds(300),
                             std::chrono::seconds(20)};
    const Limits quick_check{std::chrono::seconds(20), std::chrono::seconds(20),
                             std::chrono::milliseconds(300)};
    // The cases follow the stages of an install: catalogue, connection, transfer, digest, search
    // for the engine, version run. Except for the first two they request an archive the mirror
    // does serve, so the failure arises at the stage that is meant.
    const std::vector<Failure> cases = {
        {"not found",
         {fmt::format(R"({{"method":"GET","path":"/mirror/b12110/{}","answers":[{{"status":404}}]}})",
                      engine)},
         {engine},
         fmt::format("Could not download the llama.cpp engine (HTTP 404 for {})", engine)},
        {"not in the catalogue",
         {},
         {"llama-b12110-bin-ubuntu-arm64.tar.gz"},
         "The chat engine file llama-b12110-bin-ubuntu-arm64.tar.gz isn't one this version knows; update the "
         "app."},
        {"reset",
         {route(engine, R"("reset_after_bytes":2000)")},
         {engine},
         "The chat engine download stopped: the connection was interrupted. Try again."},
        {"stall before the head",
         {route(engine, R"("stall_before_head":true)")},
         {engine},
         "The chat engine download didn't start; check the connection and try again.",
         quick_head},
        {"stall after some bytes",
         {route(engine, R"("stall_after_bytes":2000)")},
         {engine},
         "The chat engine download stalled; check the connection and try again.",
         quick_chunk},
        {"tampered",
         {route(tampered)},
         {tampered},
         fmt::format(
             "The downloaded chat engine ({}) didn't match its checksum, so it wasn't installed. Try again.",
             tampered)},
        {"no engine in it",
         {route(noengine)},
         {noengine},
         fmt::format("llama-server was not found in the downloaded engine ({})", noengine)},
        {"no program",
         {route(text)},
         {text},
         "The downloaded llama.cpp engine doesn't start on this machine: Exec format error (os error 8)"},
        {"silent", {route(silent)}, {silent}, "Unexpected output from llama-server --version"},
        {"hangs", {route(hang)}, {hang}, "The downloaded llama.cpp engine didn't respond", quick_check},
        {"library missing", {route(nolib)}, {nolib}, std::string(kMissingLibrary)},
        {"loader's complaint", {route(loader)}, {loader}, std::string(kMissingLibrary)},
    };
    // A new mirror and a new app for each case, so no folder, event or request is carried over
    // from the one before.
    for (const auto& c : cases) {
        auto peer = mirror(c.routes.empty() ? std::vector<std::string>{route(engine)} : c.routes);
        auto app = app_for(*peer, c.limits);
        EXPECT_EQ(app->invoke_error("runtime_ensure", ensure_args("cpu", c.assets)), c.sentence) << c.name;
        const auto events = payloads(*app);
        ASSERT_FALSE(events.empty()) << c.name;
        EXPECT_EQ(events.back(), failed(c.sentence)) << c.name;
        // Failed and ready events together must number one. As the last event is a failed one,
        // that leaves exactly one failure and no success.
        EXPECT_EQ(in_phase(events, "failed").size() + in_phase(events, "ready").size(), 1u) << c.name;
        // Without the marker the folder does not count as installed, so a later request installs
        // again instead of using what is left here.
        EXPECT_FALSE(fs::exists(build_folder(*app) / "ready-signed")) << c.name;
        // An archive with the wrong digest is deleted at once, unlike one that fails during
        // unpacking, which stays until the next install.
        if (c.name == "tampered") {
            EXPECT_FALSE(fs::exists(build_folder(*app) / tampered));
        }
    }
}

TEST(RuntimeEnsure, ARefusedConnection) {
    const std::uint16_t port = velmoran::testing::refused_port();
    // The CA text can stay empty: the connection is refused before any certificate is exchanged.
    auto app = app_with(port, "");
    const std::string sentence =
        "Couldn't download the chat engine: the server refused the connection (is it running?).";
    EXPECT_EQ(app->invoke_error("runtime_ensure", ensure_args("cuda-13", {std::string(kEngine)})), sentence);
    // The whole list is compared, so a refused connection sends no downloading event first. The
    // backend is reported as it was asked for, even though the archive's name says nothing of
    // cuda.
    EXPECT_EQ(payloads(*app), std::vector<std::string>{failed(sentence, "cuda-13")});
}

TEST(RuntimeEnsure, AHostileArchiveLeavesNothingOutside) {
    const std::string name = variant("linkout");
    auto peer = mirror({route(name)});
    auto app = app_for(*peer);
    const fs::path build = build_folder(*app);
    // The archive is unpacked from inside the build folder, hence its full path in the message.
    // This is the extractor's own sentence, passed on unchanged.
    const std::string sentence = fmt::format(
        "Could not extract {}: Refusing to unpack out: its link leads outside "
        "the engine folder",
        (build / name).string());
    EXPECT_EQ(app->invoke_error("runtime_ensure", ensure_args("cpu", {name})), sentence);
    EXPECT_EQ(payloads(*app).back(), failed(sentence));
    // The archive stays in the incomplete folder; the next install removes both.
    EXPECT_TRUE(fs::exists(build / name));
    std::vector<fs::path> runtime_entries;
    // Walks everything below the runtime folder and compares it as one list, so a file under any
    // unexpected name fails the test. first.txt is there because entries ahead of the refused one
    // are unpacked.
    for (const auto& entry : fs::recursive_directory_iterator(build.parent_path().parent_path()))
        runtime_entries.push_back(entry.path());
    std::sort(runtime_entries.begin(), runtime_entries.end());
    const fs::path b12110 = build.parent_path();
    EXPECT_EQ(runtime_entries, (std::vector<fs::path>{b12110, build, build / "first.txt", build / name}));
    // The data folder lies above the walk, so this spot is checked separately.
    EXPECT_FALSE(fs::exists(app->app().paths().data_dir / "escaped.txt"));
}

TEST(RuntimeEnsure, AnUpperCaseVersionOnStandardErrorWithExitOnePasses) {
    const std::string name = variant("upper");
    auto peer = mirror({route(name)});
    auto app = app_for(*peer);
    EXPECT_EQ(app->invoke("runtime_ensure", ensure_args("vulkan", {name})), "null");
    // The marker is written only after the version run was accepted, so its presence shows that
    // neither the capitals, the stream nor the exit code counted against the engine.
    EXPECT_TRUE(fs::is_regular_file(build_folder(*app, "vulkan") / "ready-signed"));
}

TEST(RuntimeEnsure, TheCudaPairInstallsIntoOneFolderWithAGrowingTotal) {
    const std::string engine = "llama-b12110-bin-ubuntu-cuda-12.8-x64.tar.gz";
    const std::string cudart = "cudart-llama-b12110-bin-ubuntu-cuda-12.8-x64.tar.gz";
    // The pair is downloaded and unpacked in the order given, and the counts add up across both
    // files. With archives of 1000 and 500 bytes the extracting events would read 1000 of 1000,
    // then 1500 of 1500.
    const std::uint64_t first = archive_bytes(engine).size();
    const std::uint64_t both = first + archive_bytes(cudart).size();
    auto peer = mirror({route(engine), route(cudart)});
    auto app = app_for(*peer);
    EXPECT_EQ(app->invoke("runtime_ensure", ensure_args("cuda-12", {engine, cudart})), "null");

    const auto events = payloads(*app);
    EXPECT_EQ(in_phase(events, "extracting"),
              (std::vector<std::string>{progress("extracting", first, first, "cuda-12"),
                                        progress("extracting", both, both, "cuda-12")}));
    // Cut after 48 characters, in the middle of "receivedBytes", because the byte count that
    // follows is not fixed.
    EXPECT_EQ(events.front().substr(0, 48), R"({"backend":"cuda-12","phase":"downloading","rece)");
    EXPECT_EQ(events.back(), progress("ready", 0, std::nullopt, "cuda-12"));
    // The companion's library lies directly in the build folder, beside the engine's tree, and
    // unpacking the second archive has not cleared away the first.
    EXPECT_TRUE(fs::is_regular_file(build_folder(*app, "cuda-12") / "libfakeengine.so"));
    EXPECT_TRUE(fs::is_regular_file(build_folder(*app, "cuda-12") / "ready-signed"));
}

TEST(RuntimeEnsure, AnAnswerWithoutLengthLeavesTheTotalUnknownForGood) {
    const std::string engine = "llama-b12110-bin-ubuntu-cuda-12.8-x64.tar.gz";
    const std::string cudart = "cudart-llama-b12110-bin-ubuntu-cuda-12.8-x64.tar.gz";
    const std::uint64_t first = archive_bytes(engine).size();
    const std::uint64_t both = first + archive_bytes(cudart).size();
    // Only the first answer hides its length. The second one states it, but a sum with an unknown
    // part stays unknown, so both extracting events carry a null total while the received bytes
    // keep adding up.
    auto peer = mirror({route(engine, R"("content_length":false)"), route(cudart)});
    auto app = app_for(*peer);
    EXPECT_EQ(app->invoke("runtime_ensure", ensure_args("cuda-12", {engine, cudart})), "null");
    EXPECT_EQ(in_phase(payloads(*app), "extracting"),
              (std::vector<std::string>{progress("extracting", first, std::nullopt, "cuda-12"),
                                        progress("extracting", both, std::nullopt, "cuda-12")}));
}

TEST(RuntimeEnsure, AReinstallStartsFromAnEmptyFolder) {
    const std::string silent = variant("silent");
    // One mirror serves both archives, so the two installs meet in the same app and the same build
    // folder.
    auto peer = mirror({route(silent), route(std::string(kEngine))});
    auto app = app_for(*peer);
    EXPECT_EQ(app->invoke_error("runtime_ensure", ensure_args("cpu", {silent})),
              "Unexpected output from llama-server --version");
    const fs::path build = build_folder(*app);
    // The failed install leaves its files behind. This check also makes the later one meaningful,
    // since the file has to exist before its removal can prove anything.
    EXPECT_TRUE(fs::exists(build / "build/bin/fake-version"));
    EXPECT_EQ(app->invoke("runtime_ensure", ensure_args("cpu", {std::string(kEngine)})), "null");
    // The working archive does not bring this file, so it would survive if the new install merely
    // unpacked over the old folder.
    EXPECT_FALSE(fs::exists(build / "build/bin/fake-version"));
    EXPECT_TRUE(fs::is_regular_file(build / "ready-signed"));
}

}  // namespace
}  // namespace velmoran::runtime
