// model_download, model_pause and model_cancel through the command layer, as the frontend calls them,
// against the scripted peer standing in for Hugging Face over TLS.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "lib/shutdown.h"
#include "models/support.h"
#include "runtime/downloads.h"

namespace velmoran::models::test {
namespace {

const std::string kFile = pattern(1000);
// The digest of the same bytes the peer serves, in the lower-case form that the upper-case test
// below converts.
const std::string kDigest = sha256::hex_digest(kFile);

// Changes ASCII letters only, which is enough for hex digits.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The same request again resumes the part from its `length` bytes and ends with the whole file.
void expect_resume_from(Fixture& f, std::size_t length) {
    f.next_run();
    ASSERT_EQ(f.app->invoke("model_download", request({{"a.gguf", 1000}})), "null");
    EXPECT_EQ(f.wait_end().back(), progress("done", 1000, 1000));
    // The range has an open end: after 400 bytes the header is "bytes=400-". The last request is
    // taken because the earlier run made requests of its own.
    EXPECT_EQ(f.peer->requests().back().header("Range"), fmt::format("bytes={}-", length));
    EXPECT_EQ(read_file(f.folder() / "a.gguf"), kFile);
}

// The rows go through the command layer, so they cover both the checks on a well-formed request
// and the sentences for arguments that don't parse. An address is compared as written: a query, a
// fragment, a ".." segment, plain http or upper-case letters in the host are each enough to refuse
// it, and a longer host that merely begins with the allowed one doesn't pass.
TEST(ModelDownloadRequest, RefusesEachBadRequestWithItsSentence) {
    struct Case {
        std::string_view name;
        std::string payload;
        std::string expected;
    };
    const std::string refused = "downloads are only allowed from huggingface.co: ";
    const Case cases[] = {
        {"empty list", R"({"request":{"modelId":"m","files":[]}})", "invalid model"},
        {"id with a space", request({{"a.gguf", 1}}, "my model"), "invalid model"},
        {"config without weights", request({{"a.gguf", 1}, {"config.json", 1}}),
         "invalid file name: config.json"},
        {"not a model file", request({{"notes.txt", 1}}), "invalid file name: notes.txt"},
        {"blob", request({{"a.gguf", 1, "", "https://huggingface.co/org/repo/blob/main/a.gguf"}}),
         refused + "https://huggingface.co/org/repo/blob/main/a.gguf"},
        {"query", request({{"a.gguf", 1, "", url_of("a.gguf") + "?download=true"}}),
         refused + url_of("a.gguf") + "?download=true"},
        {"fragment", request({{"a.gguf", 1, "", url_of("a.gguf") + "#x"}}),
         refused + url_of("a.gguf") + "#x"},
        {"dot dot", request({{"a.gguf", 1, "", "https://huggingface.co/org/../resolve/main/a.gguf"}}),
         refused + "https://huggingface.co/org/../resolve/main/a.gguf"},
        {"another host", request({{"a.gguf", 1, "", "https://huggingface.co.evil.example/o/resolve/a.gguf"}}),
         refused + "https://huggingface.co.evil.example/o/resolve/a.gguf"},
        {"plain http", request({{"a.gguf", 1, "", "http://huggingface.co/org/repo/resolve/main/a.gguf"}}),
         refused + "http://huggingface.co/org/repo/resolve/main/a.gguf"},
        {"upper-case host",
         request({{"a.gguf", 1, "", "https://HuggingFace.co/org/repo/resolve/main/a.gguf"}}),
         refused + "https://HuggingFace.co/org/repo/resolve/main/a.gguf"},
        {"preview prefix without digest",
         request({{"w.safetensors", 1, "", std::string(kPreviewPrefix) + "w.safetensors"}}),
         refused + std::string(kPreviewPrefix) + "w.safetensors"},
        {"request array of two", R"({"request":["m",[]]})",
         "invalid args `request` for command `model_download`: invalid length 2, expected struct "
         "DownloadRequest with 3 elements"},
        {"negative size",
         R"({"request":{"modelId":"m","files":[["a.gguf","https://huggingface.co/o/r/resolve/main/a.gguf",-1]]}})",
         "invalid args `request` for command `model_download`: invalid value: integer `-1`, expected u64"},
    };
    // One fixture without routes serves the whole table, since a refused request leaves nothing
    // for the next row to trip over.
    Fixture f = start({});
    for (const auto& c : cases)
        EXPECT_EQ(f.app->invoke_error("model_download", c.payload), c.expected) << c.name;
    // Checked once after the loop: none of the refused requests reached the network or created the
    // model's folder.
    EXPECT_EQ(f.requests(), 0u);
    EXPECT_FALSE(fs::exists(f.folder()));
}

// Calls the check directly instead of through the command, because the accepted rows would
// otherwise start downloads.
TEST(ModelDownloadRequest, AcceptsSideFilesOnlyBesideSafetensorsAndThePreviewPrefixWithADigest) {
    // Without an address of its own the file gets the usual one for its name. The digest stays
    // optional, so a row can tell an absent one from one that was given.
    auto file = [](std::string name, std::string url = "", std::optional<std::string> sha = std::nullopt) {
        return DownloadFile{name, url.empty() ? url_of(name) : url, 1, sha};
    };
    const std::string preview = std::string(kPreviewPrefix) + "w.safetensors";
    struct Case {
        std::string_view name;
        DownloadRequest request;
        std::string expected;  // empty: accepted
    };
    const Case cases[] = {
        {"safetensors with its config", {"m", {file("model.safetensors"), file("config.json")}, {}}, ""},
        {"preview with digest",
         {"m", {file("w.safetensors", preview, kDigest), file("config.json")}, {}},
         ""},
        {"preview with the request's digest only",
         {"m", {file("w.safetensors", preview)}, kDigest},
         "downloads are only allowed from huggingface.co: " + preview},
        {"a 22-byte address",
         {"m", {file("a.gguf", "https://huggingface.co/")}, {}},
         "downloads are only allowed from huggingface.co: https://huggingface.co/"},
    };
    for (const auto& c : cases) {
        auto checked = check_request(c.request, kHost, kPreviewPrefix);
        // An accepted request is turned into empty text, so both outcomes compare against one
        // column.
        EXPECT_EQ(checked ? "" : checked.error().message, c.expected) << c.name;
    }
    // An empty prefix is a prefix of every address: it must match none.
    DownloadRequest anywhere{"m", {file("a.gguf", "https://elsewhere.example/a.gguf", kDigest)}, {}};
    EXPECT_FALSE(check_request(anywhere, kHost, ""));
}

TEST(ModelDownload, FetchesEveryFileThroughARedirectAndListsThem) {
    const std::string weights = pattern(3000, 3);
    // Points at a second host, so the test also covers a redirect that leaves the first one.
    const std::string redirect = fmt::format(R"("headers":[["Location","https://{}/blobs/w"]])", kOtherHost);
    Fixture f = start({route(path_of("a.gguf"), {answer(200, kFile)}),
                       route(path_of("b.gguf"), {answer(302, "", redirect)}),
                       route("/blobs/w", {answer(200, weights)})});
    // Only a.gguf declares a digest. That is why "verifying" is expected at 1000 of 4000 bytes:
    // the first file is complete and the second hasn't begun.
    ASSERT_EQ(f.app->invoke("model_download", request({{"a.gguf", 1000, kDigest}, {"b.gguf", 3000}})),
              "null");
    auto events = f.wait_end();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), progress("done", 4000, 4000));
    EXPECT_NE(std::find(events.begin(), events.end(), progress("verifying", 1000, 4000)), events.end());
    // Looks for at least one such event rather than a number of them, since how often progress is
    // reported depends on how the bytes arrive.
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& e) {
        return e.find(R"("state":"downloading")") != e.npos;
    }));
    EXPECT_EQ(read_file(f.folder() / "a.gguf"), kFile);
    EXPECT_EQ(read_file(f.folder() / "b.gguf"), weights);
    // A part is renamed or removed once its file is complete, so none may remain next to the
    // finished files.
    for (const auto& entry : fs::directory_iterator(f.folder()))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
    EXPECT_EQ(f.app->invoke("models_scan"),
              R"([{"id":"m","source":"app","files":[{"name":"a.gguf","sizeBytes":1000,"partial":false},)"
              R"({"name":"b.gguf","sizeBytes":3000,"partial":false}],"info":null}])");
}

// A part of 600 bytes is already there, so the first request asks for the rest and is redirected.
// If the second request dropped its range, the other host would be asked for the whole file again.
TEST(ModelDownload, KeepsTheRangeAcrossARedirect) {
    const std::string redirect = fmt::format(R"("headers":[["Location","https://{}/blobs/a"]])", kOtherHost);
    Fixture f = start({route(path_of("a.gguf"), {answer(302, "", redirect)}),
                       route("/blobs/a", {partial(kFile, 600, 600)})});
    write_file(f.folder() / "a.gguf.part", kFile.substr(0, 600));
    ASSERT_EQ(f.app->invoke("model_download", request({{"a.gguf", 1000}})), "null");
    EXPECT_EQ(f.wait_end().back(), progress("done", 1000, 1000));
    auto requests = f.peer->requests();
    // Guards the index below: one request to the first host and one to the redirect's target.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Host"), std::string(kOtherHost));
    EXPECT_EQ(requests[1].header("Range"), "bytes=600-");
    EXPECT_EQ(read_file(f.folder() / "a.gguf"), kFile);
}

// Each row puts a part in place and ends with the same whole file; what differs is how many
// requests it takes and which of them carry a range. A refused range or an answer from the wrong
// offset costs a second request without a range, while a plain 200 is used at once in place of the
// part.
TEST(ModelDownload, ResumesOrRestartsAPartAsTheServerAnswers) {
    struct Case {
        std::string_view name;
        std::size_t part;  // bytes of the file already in the part; more than the file: a longer part
        std::vector<std::string> answers;
        // Its length is also the number of requests expected; an entry without a value means that
        // the request had no Range header.
        std::vector<std::optional<std::string>> ranges;  // the Range of each request made
        std::string sha;                                 // the file's declared digest
    };
    // 400 bytes, as many as the range asked for, but from 500: without a digest only the start of the
    // answer's Content-Range tells them from the right ones.
    const std::string wrong_start =
        answer(206, kFile.substr(500, 400), R"("headers":[["Content-Range","bytes 500-899/1000"]])");
    const Case cases[] = {
        {"206 appends", 600, {partial(kFile, 600, 600)}, {"bytes=600-"}, ""},
        {"200 restarts", 600, {answer(200, kFile)}, {"bytes=600-"}, ""},
        {"416 asks again without a range",
         600,
         {answer(416, ""), answer(200, kFile)},
         {"bytes=600-", std::nullopt},
         ""},
        {"206 from a wrong start is fetched whole",
         600,
         {wrong_start, answer(200, kFile)},
         {"bytes=600-", std::nullopt},
         ""},
        {"a whole part is checked and moved without a request", 1000, {}, {}, kDigest},
        {"a longer part starts over", 1001, {answer(200, kFile)}, {std::nullopt}, ""},
    };
    for (const auto& c : cases) {
        // A row without answers expects no request. The route then answers 404, so a request made
        // by mistake fails the download instead of passing unnoticed.
        Fixture f =
            start({route(path_of("a.gguf"), c.answers.empty() ? std::vector{answer(404, "")} : c.answers)});
        // A part longer than the file is the whole file and one extra byte, 1001 in all, which
        // can't be a beginning of it.
        write_file(f.folder() / "a.gguf.part", c.part > kFile.size() ? kFile + "x" : kFile.substr(0, c.part));
        ASSERT_EQ(f.app->invoke("model_download", request({{"a.gguf", 1000, c.sha}})), "null") << c.name;
        auto events = f.wait_end();
        EXPECT_EQ(events.back(), progress("done", 1000, 1000)) << c.name;
        // With the part already whole, the first event is "verifying" at the full size: nothing is
        // reported as downloading.
        if (!c.sha.empty()) {
            EXPECT_EQ(events.front(), progress("verifying", 1000, 1000)) << c.name;
        }
        EXPECT_EQ(read_file(f.folder() / "a.gguf"), kFile) << c.name;
        EXPECT_FALSE(fs::exists(f.folder() / "a.gguf.part")) << c.name;
        auto requests = f.peer->requests();
        // The counts must agree before the loop indexes both lists.
        ASSERT_EQ(requests.size(), c.ranges.size()) << c.name;
        for (std::size_t i = 0; i < requests.size(); ++i)
            EXPECT_EQ(requests[i].header("Range"), c.ranges[i]) << c.name << " request " << i;
    }
}

// Without a declared digest, size alone decides. The first row has 1000 bytes of other content and
// is kept as it is, with no request made; the second has 5 bytes and is fetched anew.
TEST(ModelDownload, SkipsAFinalFileOfTheDeclaredSizeAndReplacesAnother) {
    struct Case {
        std::string_view name;
        std::string in_place;
        std::size_t requests;
    };
    const Case cases[] = {{"declared size", pattern(1000, 99), 0}, {"another size", "short", 1}};
    for (const auto& c : cases) {
        Fixture f = start({route(path_of("a.gguf"), {answer(200, kFile)})});
        write_file(f.folder() / "a.gguf", c.in_place);
        ASSERT_EQ(f.app->invoke("model_download", request({{"a.gguf", 1000}})), "null");
        auto events = f.wait_end();
        EXPECT_EQ(events.back(), progress("done", 1000, 1000)) << c.name;
        EXPECT_EQ(f.requests(), c.requests) << c.name;
        // A skipped file must still hold its old content, which shows that it wasn't quietly
        // written again.
        EXPECT_EQ(read_file(f.folder() / "a.gguf"), c.requests == 0 ? c.in_place : kFile) << c.name;
        if (c.requests == 0) {
            EXPECT_EQ(events.size(), 1u) << c.name;  // only "done"
        }
    }
}

// Besides the sentence, each row fixes what is left on disk. A part stays when its bytes are a
// usable beginning, as after 900 or 300 of 1000, so a retry can go on from there. After a wrong
// digest it is removed, because resuming from a complete but wrong part would fail the same way
// again.
TEST(ModelDownload, FailsWithTheSentenceOfEachFault) {
    struct Case {
        std::string_view name;
        std::string answer;
        std::string sha;  // the file's declared digest
        std::string sentence;
        // The byte count in the failure event: 0 when no body was accepted, otherwise what had
        // arrived before the fault.
        std::uint64_t received;
        bool part_stays;
    };
    const Case cases[] = {
        {"404", answer(404, "gone"), "", "Download failed (HTTP 404)", 0, false},
        {"short body", answer(200, kFile.substr(0, 900)), "",
         "a.gguf is incomplete (900 of 1000 bytes); try again", 900, true},
        {"wrong digest", answer(200, kFile), std::string(64, '0'),
         "a.gguf is corrupted (checksum mismatch) and was removed; download it again", 1000, false},
        {"reset mid-body", answer(200, kFile, R"("reset_after_bytes":300)"), "",
         "The download stopped: the connection was interrupted. Try again.", 300, true},
    };
    for (const auto& c : cases) {
        Fixture f = start({route(path_of("a.gguf"), {c.answer})});
        ASSERT_EQ(f.app->invoke("model_download", request({{"a.gguf", 1000, c.sha}})), "null");
        EXPECT_EQ(f.wait_end().back(), failed(c.sentence, c.received, 1000)) << c.name;
        EXPECT_EQ(fs::exists(f.folder() / "a.gguf.part"), c.part_stays) << c.name;
        // A failed download must never leave a file under its final name, where a later download
        // could skip it for having the right size. The folder itself stays, unlike after a cancel.
        EXPECT_FALSE(fs::exists(f.folder() / "a.gguf")) << c.name;
        EXPECT_TRUE(fs::exists(f.folder())) << c.name;
    }
}

TEST(ModelDownload, MatchesADigestWrittenInUpperCase) {
    // The request's own digest stands for its only file.
    Fixture f = start({route(path_of("a.gguf"), {answer(200, kFile)})});
    // The digest is passed for the request rather than the file, and in capitals; the comparison
    // has to ignore case for the download to finish.
    ASSERT_EQ(f.app->invoke("model_download", request({{"a.gguf", 1000}}, "m", upper(kDigest))), "null");
    EXPECT_EQ(f.wait_end().back(), progress("done", 1000, 1000));
}

TEST(ModelDownload, ARefusedConnectionFailsBeforeAnyByte) {
    Fixture f = start({}, [](runtime::Options& options) {
        // Sends the host's name to a local port that refuses connections, so the test needs no
        // network and fails at the connect, before TLS or HTTP.
        options.pins = {{std::string(kHost), 0, "127.0.0.1", velmoran::testing::refused_port()}};
    });
    ASSERT_EQ(f.app->invoke("model_download", request({{"a.gguf", 1000}})), "null");
    EXPECT_EQ(
        f.wait_end().back(),
        failed("The download couldn't start: the server refused the connection (is it running?).", 0, 1000));
}

// The first answer stops after 400 bytes without closing, so the stall limit, cut to 200 ms here,
// has to end the download. The second answer is for the resumed request.
TEST(ModelDownload, AStallFailsAndTheNextDownloadResumesFromTheWrittenLength) {
    Fixture f = start(
        {route(path_of("a.gguf"),
               {answer(200, kFile, R"("stall_after_bytes":400)"), partial(kFile, 400, 400)})},
        [](runtime::Options& options) { options.download_waits.stall = std::chrono::milliseconds(200); });
    ASSERT_EQ(f.app->invoke("model_download", request({{"a.gguf", 1000}})), "null");
    EXPECT_EQ(
        f.wait_end().back(),
        failed("The connection stopped sending data. Retry continues from where it stopped.", 400, 1000));
    // The length on disk has to agree with the 400 bytes reported, because the next range is built
    // from it.
    EXPECT_EQ(fs::file_size(f.folder() / "a.gguf.part"), 400u);

    expect_resume_from(f, 400);
}

TEST(ModelDownload, PausesMidTransferAndResumes) {
    Fixture f = start({route(path_of("a.gguf"),
                             {answer(200, kFile, R"("stall_after_bytes":400)"), partial(kFile, 400, 400)})});
    ASSERT_EQ(f.app->invoke("model_download", request({{"a.gguf", 1000}})), "null");
    // The peer sends nothing after these 400 bytes, so the pause can't race with the end of the
    // file and the counts below are exact.
    f.wait_for(R"("state":"downloading","receivedBytes":400)");
    // A second download of the same model while it runs starts nothing.
    EXPECT_EQ(f.app->invoke("model_download", request({{"a.gguf", 1000}})), "null");
    EXPECT_EQ(f.app->invoke("model_pause", R"({"modelId":"m"})"), "null");
    EXPECT_EQ(f.wait_end().back(), progress("paused", 400, 1000));
    // Still one request, which shows that the repeated command was accepted without starting a
    // second transfer.
    EXPECT_EQ(f.requests(), 1u);
    EXPECT_EQ(fs::file_size(f.folder() / "a.gguf.part"), 400u);

    expect_resume_from(f, 400);
}

TEST(ModelDownload, TheExitPausesARunningDownload) {
    Fixture f = start({route(path_of("a.gguf"), {answer(200, kFile, R"("stall_after_bytes":400)")})});
    ASSERT_EQ(f.app->invoke("model_download", request({{"a.gguf", 1000}})), "null");
    f.wait_for(R"("state":"downloading","receivedBytes":400)");
    // Runs the steps of the app's exit rather than the pause command. The download has to end the
    // same way, as paused with its part kept, so the next start can resume it.
    auto steps = lib::stop_steps(f.app->app());
    EXPECT_TRUE(lib::run_stop_steps(steps).empty());
    // The entry goes just before the final event.
    EXPECT_EQ(f.wait_end().back(), progress("paused", 400, 1000));
    EXPECT_EQ(fs::file_size(f.folder() / "a.gguf.part"), 400u);
}

TEST(ModelDownload, CancelMidTransferRemovesTheFolder) {
    Fixture f = start({route(path_of("a.gguf"), {answer(200, kFile, R"("stall_after_bytes":400)")})});
    // A file that doesn't belong to the running download. Cancelling removes the model's whole
    // folder, so this one goes as well.
    write_file(f.folder() / "b.gguf", "an earlier file of the model");
    ASSERT_EQ(f.app->invoke("model_download", request({{"a.gguf", 1000}})), "null");
    f.wait_for(R"("state":"downloading","receivedBytes":400)");
    EXPECT_EQ(f.app->invoke("model_cancel", R"({"modelId":"m"})"), "null");
    // The received count falls back to 0, since the 400 bytes that had arrived are deleted.
    EXPECT_EQ(f.wait_end().back(), progress("cancelled", 0, 1000));
    EXPECT_FALSE(fs::exists(f.folder()));
}

TEST(ModelDownload, CancelWithoutADownloadRemovesTheFolderAtOnce) {
    Fixture f = start({});
    write_file(f.folder() / "a.gguf.part", "half");
    // Pausing a model that isn't downloading succeeds and does nothing; the part must outlive it.
    EXPECT_EQ(f.app->invoke("model_pause", R"({"modelId":"m"})"), "null");
    EXPECT_TRUE(fs::exists(f.folder() / "a.gguf.part"));
    EXPECT_EQ(f.app->invoke("model_cancel", R"({"modelId":"m"})"), "null");
    // Can be checked right after the command: with no task to wait for, the cancel removes the
    // folder itself before it returns.
    EXPECT_FALSE(fs::exists(f.folder()));
    EXPECT_EQ(f.app->invoke("model_cancel", R"({"modelId":"a/b"})"), "rejected: invalid model id");
    // Without a download there is no final event either, so a caller must not wait for one after
    // such a cancel.
    EXPECT_TRUE(f.events().empty());
}

// The hook holds the download after its last byte, just before the digest. A cancel that arrives
// this late must still win over a check that would succeed.
TEST(ModelDownload, ACancelWhileTheDigestRunsStillRemovesTheModel) {
    auto hold = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = hold->get_future().share();
    Fixture f = start(
        {route(path_of("a.gguf"), {answer(200, kFile)})},
        [released](runtime::Options& options) { options.before_digest = [released] { released.wait(); }; });
    ASSERT_EQ(f.app->invoke("model_download", request({{"a.gguf", 1000, kDigest}})), "null");
    f.wait_for(R"("state":"verifying")");
    // Has to return while the digest is still held, because the hold is released only on the next
    // line; a cancel that waited for the task without limit would hang here.
    EXPECT_EQ(f.app->invoke("model_cancel", R"({"modelId":"m"})"), "null");
    hold->set_value();
    EXPECT_EQ(f.wait_end().back(), progress("cancelled", 0, 1000));
    EXPECT_FALSE(fs::exists(f.folder()));
}

// A declared size of 0 puts no limit on the body: all 1000 bytes are saved and the download isn't
// called incomplete. The final event reports the declared sizes, so it shows 0 of 0 and not 1000.
TEST(ModelDownload, ZeroDeclaredSizesGiveZeroTotals) {
    Fixture f = start({route(path_of("a.gguf"), {answer(200, kFile)})});
    ASSERT_EQ(f.app->invoke("model_download", request({{"a.gguf", 0}})), "null");
    EXPECT_EQ(f.wait_end().back(), progress("done", 0, 0));
    EXPECT_EQ(read_file(f.folder() / "a.gguf"), kFile);
}

}  // namespace
}  // namespace velmoran::models::test
