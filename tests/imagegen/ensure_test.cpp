// image_engine_ensure through the command layer, as the frontend calls it, against a TLS mirror on
// loopback that serves the test zips under the production layout <base>/<tag>/<name>.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/sha256.h"
#include "imagegen/support.h"
#include "support/peer.h"
#include "support/temp_dir.h"

namespace velmoran::imagegen {
namespace {

using namespace test;
using velmoran::testing::Peer;
using velmoran::testing::PeerOptions;

// A route of the mirror for one archive; `extra` adds members to its one answer.
std::string route(std::string_view name, std::string_view extra = "", std::string_view served = "") {
    // With `served` given, the route keeps the name of one archive but sends the bytes of another,
    // as the test of an archive without a server needs.
    const std::string bytes = archive_bytes(served.empty() ? name : served);
    // `extra` is pasted in as raw JSON members without a leading comma, for example
    // "delay_head_ms":300; the comma is added only when there is something to add. Doubled braces
    // are fmt's way to write a single one.
    return fmt::format(R"({{"method":"GET","path":"/mirror/{}/{}","answers":[{{"body_b64":"{}"{}{}}}]}})",
                       kTag, name, base64::encode(bytes), extra.empty() ? "" : ",", extra);
}

std::unique_ptr<Peer> mirror(const std::vector<std::string>& routes) {
    return Peer::start(fmt::format(R"({{"routes":[{}]}})", fmt::join(routes, ",")), PeerOptions{.tls = true});
}

// The peer must be running already, because its port and CA certificate are read here. The pin
// ties localhost at that port to the loopback address.
AppSettings settings_for(const Peer& peer) {
    AppSettings s;
    s.mirror_base = fmt::format("https://localhost:{}/mirror", peer.port());
    s.ca_pem = peer.ca_pem();
    s.pins = {{"localhost", peer.port(), "127.0.0.1"}};
    return s;
}

// Gives {"backend":"cpu"} for "cpu". The text is pasted in without escaping, so it must hold no
// quotes or backslashes.
std::string ensure(std::string_view backend) {
    return fmt::format(R"({{"backend":"{}"}})", backend);
}

// Returns the payloads of all events captured so far, not just those of the latest call, and
// checks each event's name on the way. Tests that call the command twice therefore compare counts
// from before and after.
std::vector<std::string> payloads(TestApp& app) {
    std::vector<std::string> out;
    for (const auto& event : app.capture().events()) {
        EXPECT_EQ(event.name, "image-engine-progress");
        out.push_back(event.payload);
    }
    return out;
}

// Builds the exact payload text, so a comparison with it also fixes the order of the keys and the
// spacing. A missing total is written as null, not left out.
std::string progress(std::string_view backend, std::string_view phase, std::uint64_t received,
                     std::optional<std::uint64_t> total) {
    return fmt::format(R"({{"backend":"{}","phase":"{}","receivedBytes":{},"totalBytes":{},"error":null}})",
                       backend, phase, received, total ? std::to_string(*total) : "null");
}

// A failed event starts its count over: zero bytes and no total, however much had arrived before
// the failure.
std::string failed(std::string_view backend, std::string_view sentence) {
    return fmt::format(
        R"({{"backend":"{}","phase":"failed","receivedBytes":0,"totalBytes":null,"error":"{}"}})", backend,
        sentence);
}

// The "downloading" events of one install: received grows, never past what was sent, each with the total
// as it stood.
struct Downloading {
    std::uint64_t received;
    // Kept as text, since it can be "null" as well as a number.
    std::string total;
};

// Picks the values out of the JSON text by position, relying on the key order that progress()
// spells out. An event ending in "receivedBytes":512,"totalBytes":2048,"error":null gives 512 and
// "2048".
std::vector<Downloading> downloading(const std::vector<std::string>& events, std::string_view backend) {
    std::vector<Downloading> out;
    // The prefix runs right up to the number, so it filters by backend and phase and also marks
    // where the digits begin.
    const std::string start =
        fmt::format(R"({{"backend":"{}","phase":"downloading","receivedBytes":)", backend);
    for (const auto& e : events) {
        if (!e.starts_with(start)) continue;
        const std::size_t comma = e.find(',', start.size());
        // 13 is the length of "totalBytes": with its quotes and colon, which leaves the position
        // at the first character of the value.
        const std::size_t total_at = e.find(R"("totalBytes":)") + 13;
        out.push_back({std::stoull(e.substr(start.size(), comma - start.size())),
                       e.substr(total_at, e.find(',', total_at) - total_at)});
    }
    return out;
}

TEST(ImageEngineEnsure, InstallsTheCpuBuildOnceAndThenAnswersAtOnce) {
    const std::string bytes = archive_bytes(kCpu);
    auto peer = mirror({route(kCpu)});
    auto app = make_app(settings_for(*peer));

    EXPECT_EQ(app->invoke("image_engine_ensure", ensure("cpu")), "null");
    const auto events = payloads(*app);
    // The least an install can announce: one downloading event, one extracting and one ready.
    ASSERT_GE(events.size(), 3u);
    // The first piece is announced at once, and every announcement carries the one total.
    const auto pieces = downloading(events, "cpu");
    // Downloading events plus two make up the whole list, so no other phase slipped in between.
    ASSERT_EQ(pieces.size() + 2, events.size());
    for (const auto& p : pieces) {
        EXPECT_LE(p.received, bytes.size());
        EXPECT_EQ(p.total, std::to_string(bytes.size()));
    }
    // Extracting repeats the full size as both received and total, while ready goes back to zero
    // and null.
    EXPECT_EQ(events[events.size() - 2], progress("cpu", "extracting", bytes.size(), bytes.size()));
    EXPECT_EQ(events.back(), progress("cpu", "ready", 0, std::nullopt));

    const fs::path dir = backend_dir(*app, "cpu");
    EXPECT_TRUE(is_executable(dir / "sd-server"));
    EXPECT_TRUE(fs::is_regular_file(dir / "ready-signed"));
    // The marker is an empty file: that it exists is the whole message.
    EXPECT_EQ(fs::file_size(dir / "ready-signed"), 0u);
    // The downloaded archive must not stay behind in the folder it was unpacked into.
    EXPECT_FALSE(fs::exists(dir / kCpu));
    ASSERT_EQ(peer->requests().size(), 1u);
    EXPECT_EQ(peer->requests()[0].target, fmt::format("/mirror/{}/{}", kTag, kCpu));
    EXPECT_EQ(peer->requests()[0].header("User-Agent"), "Velmoran (desktop assistant)");

    // The second call succeeds without a new event or request, so the installed folder alone
    // answers it.
    EXPECT_EQ(app->invoke("image_engine_ensure", ensure("cpu")), "null");
    EXPECT_EQ(app->capture().events().size(), events.size());
    EXPECT_EQ(peer->requests().size(), 1u);
}

TEST(ImageEngineEnsure, InstallsFromTheStaticMirror) {
    // The mirror the benchmark uses, serving the fixtures' folder as the real mirror lays it out.
    const auto& certs = velmoran::testing::test_certificates({"localhost"});
    // Declared before the mirror process, and so destroyed after it: the folder outlives the
    // process that writes its logs there.
    velmoran::testing::TempDir logs;
    const fs::path requests = logs / "requests.jsonl";
    // This local name hides the mirror() helper for the rest of the test.
    auto mirror = velmoran::testing::PeerProcess::start(
        {"/usr/bin/python3", VELMORAN_ENGINE_MIRROR_PEER, "--root", (kFixtures / "mirror").string(),
         "--tls-cert", certs.cert.string(), "--tls-key", certs.key.string(), "--requests-log",
         requests.string()},
        logs / "mirror.err");
    ASSERT_TRUE(mirror->first_line().starts_with("PORT ")) << mirror->first_line();
    // The process prints its port on its first line, as in "PORT 8443"; substr(5) skips the word
    // and the space. The check above must come first, or stoi could throw on some other text.
    const auto port = static_cast<std::uint16_t>(std::stoi(mirror->first_line().substr(5)));
    AppSettings settings;
    settings.mirror_base = fmt::format("https://localhost:{}/mirror", port);
    settings.ca_pem = certs.ca_pem;
    settings.pins = {{"localhost", port, "127.0.0.1"}};
    auto app = make_app(settings);

    EXPECT_EQ(app->invoke("image_engine_ensure", ensure("cpu")), "null");
    const auto events = payloads(*app);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.back(), progress("cpu", "ready", 0, std::nullopt));
    EXPECT_TRUE(is_executable(backend_dir(*app, "cpu") / "sd-server"));
    EXPECT_TRUE(fs::is_regular_file(backend_dir(*app, "cpu") / "ready-signed"));
    EXPECT_EQ(app->invoke("image_engine_ensure", ensure("cpu")), "null");
    EXPECT_EQ(payloads(*app).size(), events.size());
    const std::string log = runtime::test::read_file(requests);
    // One line in the log after two calls: the second asked the mirror for nothing.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(fmt::format("/mirror/{}/{}", kTag, kCpu)), std::string::npos) << log;
}

TEST(ImageEngineEnsure, TwoCallsAtOnceDownloadOnce) {
    // The head is held back for 300 ms so that the second call arrives while the first download is
    // still under way.
    auto peer = mirror({route(kVulkan, R"("delay_head_ms":300)")});
    auto app = make_app(settings_for(*peer));
    auto first = app->start("image_engine_ensure", framework::Payload::json_text(ensure("vulkan")));
    auto second = app->start("image_engine_ensure", framework::Payload::json_text(ensure("vulkan")));
    // Both waits have a limit, whereas a bare get() would block for as long as a stuck call did.
    ASSERT_EQ(first.wait_for(velmoran::testing::kWaitLimit), std::future_status::ready);
    ASSERT_EQ(second.wait_for(velmoran::testing::kWaitLimit), std::future_status::ready);
    EXPECT_EQ(velmoran::testing::describe(first.get()), "null");
    EXPECT_EQ(velmoran::testing::describe(second.get()), "null");
    EXPECT_EQ(peer->requests().size(), 1u);
    const auto events = payloads(*app);
    // Both callers get their answer, but the one install they share announces ready only once.
    EXPECT_EQ(std::count(events.begin(), events.end(), progress("vulkan", "ready", 0, std::nullopt)), 1);
    // In this archive the server lies in a subfolder, unlike the cpu one, where it is at the top.
    EXPECT_TRUE(is_executable(backend_dir(*app, "vulkan") / "build/bin/sd-server"));
}

TEST(ImageEngineEnsure, CudaInstallsBothArchivesIntoItsOwnFolder) {
    // The two lengths add up across the install. If they were 1000 and 400, a downloading event at
    // 700 would have to carry the total 1000 and one at 1200 the total 1400, and the extracting
    // events would read 1000 of 1000 and then 1400 of 1400.
    const std::uint64_t engine = archive_bytes(kCuda).size();
    const std::uint64_t cudart = archive_bytes(kCudaRuntime).size();
    auto peer = mirror({route(kCuda), route(kCudaRuntime)});
    auto app = make_app(settings_for(*peer));

    EXPECT_EQ(app->invoke("image_engine_ensure", ensure("cuda-13")), "null");
    const auto events = payloads(*app);
    const auto extracting =
        std::vector<std::string>{progress("cuda-13", "extracting", engine, engine),
                                 progress("cuda-13", "extracting", engine + cudart, engine + cudart)};
    // Compared as a whole list, so the order of the two archives and the absence of a third event
    // are checked too.
    std::vector<std::string> seen;
    for (const auto& e : events)
        if (e.find(R"("phase":"extracting")") != std::string::npos) seen.push_back(e);
    EXPECT_EQ(seen, extracting);
    EXPECT_EQ(events.back(), progress("cuda-13", "ready", 0, std::nullopt));
    // The second archive's length joins the total once its answer has come.
    for (const auto& p : downloading(events, "cuda-13"))
        EXPECT_EQ(p.total, std::to_string(p.received <= engine ? engine : engine + cudart));

    const fs::path dir = backend_dir(*app, "cuda-13");
    EXPECT_TRUE(is_executable(dir / "sd-server"));
    EXPECT_TRUE(fs::is_regular_file(dir / "libfakeengine.so"));
    EXPECT_FALSE(fs::exists(backend_dir(*app, "cuda-12")));
    // Installed for "cuda-13" only: "cuda-12" downloads again.
    const std::size_t before = app->capture().events().size();
    EXPECT_EQ(app->invoke("image_engine_ensure", ensure("cuda-13")), "null");
    EXPECT_EQ(app->capture().events().size(), before);
    EXPECT_EQ(app->invoke("image_engine_ensure", ensure("cuda-12")), "null");
    // Two archives for each of the two backends; the repeated "cuda-13" call adds none.
    EXPECT_EQ(peer->requests().size(), 4u);
}

TEST(ImageEngineEnsure, AnAnswerWithoutLengthLeavesTheTotalUnknownForTheRest) {
    // Only the first answer hides its length. The second one gives it, but a sum with an unknown
    // part is still unknown, so the total must stay null to the end.
    auto peer = mirror({route(kCuda, R"("content_length":false)"), route(kCudaRuntime)});
    auto app = make_app(settings_for(*peer));
    EXPECT_EQ(app->invoke("image_engine_ensure", ensure("cuda-12")), "null");
    const auto events = payloads(*app);
    std::size_t extracting = 0;
    for (const auto& e : events) {
        // The ready event is left out because its total is null in any install and would prove
        // nothing.
        if (e.find(R"("phase":"ready")") != std::string::npos) continue;
        EXPECT_NE(e.find(R"("totalBytes":null)"), std::string::npos) << e;
        // The comparison is a bool and adds 1 or 0; both archives must be counted in the end.
        extracting += e.find(R"("phase":"extracting")") != std::string::npos;
    }
    EXPECT_EQ(extracting, 2u);
    EXPECT_EQ(events.back(), progress("cuda-12", "ready", 0, std::nullopt));
}

TEST(ImageEngineEnsure, AFolderWithAProgramButNoMarkerIsInstalledAnew) {
    auto peer = mirror({route(kCpu)});
    auto app = make_app(settings_for(*peer));
    const fs::path dir = backend_dir(*app, "cpu");
    // Puts a server file in place without the ready-signed marker, the state an interrupted
    // install could leave. A file with the right name must not be enough to count as installed.
    runtime::test::write_file(dir / "sd-server", "left over");
    runtime::test::write_file(dir / "stale.txt", "left over");
    EXPECT_EQ(app->invoke("image_engine_ensure", ensure("cpu")), "null");
    // The stale file is in no way part of the archive: its absence shows that the old folder was
    // emptied, not just unpacked over.
    EXPECT_FALSE(fs::exists(dir / "stale.txt"));
    EXPECT_TRUE(is_executable(dir / "sd-server"));
    EXPECT_EQ(peer->requests().size(), 1u);
}

TEST(ImageEngineEnsure, EachFailureEndsWithItsSentenceAndOneFailedEvent) {
    const std::string tampered_route = [] {
        std::string bytes = archive_bytes(kCpu);
        // Flips one bit in the middle byte and leaves the length as it was, so a size check would
        // pass and only the digest can tell.
        bytes[bytes.size() / 2] ^= 0x01;
        return fmt::format(R"({{"method":"GET","path":"/mirror/{}/{}","answers":[{{"body_b64":"{}"}}]}})",
                           kTag, kCpu, base64::encode(bytes));
    }();
    // The archive without a server, listed under the cpu name with its own digest.
    const std::string no_server_row =
        fmt::format("mirror {} {} {}\n", kTag, kCpu, sha256::hex_digest(archive_bytes(kNoServer)));
    struct Case {
        std::string_view name;
        std::string route;
        std::string sentence;
        // Catalogue text that replaces the fixtures' row for the cpu archive; empty means the
        // catalogue stays as it is.
        std::string rows = {};
        // Whether the backend's folder is still there after the failure. Only the checksum failure
        // is expected to leave none.
        bool folder_kept = true;
    };
    // The 404 row offers a route at another path only, so the request for the archive finds
    // nothing. The two stalls differ in where they strike: before the head the head limit ends
    // them, inside the body the chunk limit does, each with its own sentence.
    const Case cases[] = {
        {"404", fmt::format(R"({{"method":"GET","path":"/elsewhere","answers":[{{}}]}})"),
         fmt::format("Could not download the image engine (HTTP 404 for {})", kCpu)},
        {"no head", route(kCpu, R"("stall_before_head":true)"),
         "The image engine download didn't start; check the connection and try again."},
        {"a stall in the body", route(kCpu, R"("stall_after_bytes":1000)"),
         "The image engine download stalled; check the connection and try again."},
        {"a changed byte",
         tampered_route,
         fmt::format("The downloaded image engine ({}) didn't match its checksum", kCpu),
         {},
         false},
        {"no server inside", route(kCpu, "", kNoServer),
         fmt::format("sd-server was not found in the downloaded image engine ({})", kCpu), no_server_row},
    };
    for (const auto& c : cases) {
        // Each case has its own peer and app, so the events counted below belong to that case
        // alone.
        auto peer = mirror({c.route});
        AppSettings settings = settings_for(*peer);
        // Short enough that the silent cases end soon, long enough for a TLS set-up on a loaded machine.
        settings.limits.head = std::chrono::seconds(2);
        settings.limits.chunk = std::chrono::seconds(2);
        // A second row of the same name would be refused as listed twice: the fixtures' one goes.
        if (!c.rows.empty()) settings.catalogue = catalogue_without(kCpu) + c.rows;
        auto app = make_app(settings);
        // The caller's error and the failed event must carry the very same sentence.
        EXPECT_EQ(app->invoke_error("image_engine_ensure", ensure("cpu")), c.sentence) << c.name;
        const auto events = payloads(*app);
        ASSERT_FALSE(events.empty()) << c.name;
        EXPECT_EQ(events.back(), failed("cpu", c.sentence)) << c.name;
        EXPECT_EQ(std::count_if(events.begin(), events.end(),
                                [](const std::string& e) {
                                    return e.find(R"("phase":"failed")") != std::string::npos;
                                }),
                  1)
            << c.name;
        const fs::path dir = backend_dir(*app, "cpu");
        // Without the marker a later call can't take the failed install for a finished one, even
        // where the folder was kept.
        EXPECT_FALSE(fs::exists(dir / "ready-signed")) << c.name;
        EXPECT_EQ(fs::exists(dir), c.folder_kept) << c.name;
    }
}

TEST(ImageEngineEnsure, RefusesTextsThatNameNoBackendWithoutAnEvent) {
    auto app = make_app();
    // Near misses of real names: "CPU" differs only in case, "cuda12" lacks the hyphen and "cuda"
    // the version, so the match has to be exact.
    for (std::string_view backend : {"CPU", "cuda12", "", "metal", "cuda"}) {
        EXPECT_EQ(app->invoke_error("image_engine_ensure", ensure(backend)),
                  "Image generation isn't available for this computer's graphics yet")
            << backend;
    }
    // An unknown name is refused before the install begins, which is why no failed event appears,
    // unlike in the failures above.
    EXPECT_TRUE(app->capture().events().empty());
    EXPECT_FALSE(fs::exists(app->app().paths().data_dir / "runtime" / "sd-master-945-a1ded76"));
}

TEST(ImageEngineEnsure, ANameTheCatalogueDoesNotPinStopsTheInstall) {
    // A catalogue that doesn't list the CUDA runtime: nothing is fetched, not even the engine.
    auto peer = mirror({route(kCpu)});
    AppSettings settings = settings_for(*peer);
    settings.catalogue = catalogue_without(kCudaRuntime);
    auto app = make_app(settings);
    const std::string sentence =
        fmt::format("The image engine file {} isn't one this version knows; update the app.", kCudaRuntime);
    EXPECT_EQ(app->invoke_error("image_engine_ensure", ensure("cuda-12")), sentence);
    // The failed event is the only one: no downloading event came before it.
    EXPECT_EQ(payloads(*app), std::vector<std::string>{failed("cuda-12", sentence)});
    // Both of the backend's archives are looked up in the catalogue before the first download.
    // Looking each one up just before its own download would have shown a request for the engine
    // here.
    EXPECT_TRUE(peer->requests().empty());
}

}  // namespace
}  // namespace velmoran::imagegen
