// Picture and video jobs through their commands, on the fake sd-server's job routes. The app runs on a
// manual clock, which each call drives forward whenever everything that is left sleeps on it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "framework/clock.h"
#include "imagegen/jobs.h"
#include "imagegen/png.h"
#include "imagegen/support.h"
#include "json/reader.h"
#include "json/record.h"

namespace velmoran::imagegen {
namespace {

using namespace test;
using runtime::test::read_file;
using runtime::test::write_file;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The argument builders below put this number into "onProgress" and messages() reads the same
// channel back. If the two differed, every comparison of progress messages would see an empty
// list.
constexpr std::uint32_t kChannel = 7;
// The Python script that makes the test pictures and later compares a cut with its original, so
// neither job is left to the code under test. Its folder comes from a macro set by the build.
const fs::path kPngPeer = fs::path(VELMORAN_TEST_PEERS) / "png_peer.py";

// What one test works with. The clock stands before the app because the app's settings need it,
// and both share it: moving it here is what wakes the app's sleeping coroutines.
struct Job {
    std::shared_ptr<framework::ManualClock> clock = std::make_shared<framework::ManualClock>();
    std::unique_ptr<TestApp> app;
    fs::path data;
    fs::path record;
};

// Server starts poll every 20 ms of the clock and may take ten minutes of it: the clock runs ahead of
// the real start.
ServerWaits job_waits() {
    return {milliseconds(20), seconds(2), seconds(600)};
}

// Builds an app on the job's manual clock with the fake engine in place, but starts no server: a
// test can still check the answers given while none runs, then call start_server.
Job make_job(ServerWaits waits = job_waits()) {
    Job j;
    AppSettings settings;
    settings.waits = waits;
    settings.clock = j.clock;
    settings.runtime_waits.stopped_look = milliseconds(50);
    settings.runtime_waits.stopped_looks = 20;
    j.app = make_app(settings);
    j.data = j.app->app().paths().data_dir;
    j.record = j.app->root() / "record.txt";
    // The backend name must be the one start_server asks for in its request, or the fake wouldn't
    // be the program that is started.
    install_fake(*j.app, "cpu");
    return j;
}

// Waits for the call's reply, moving the clock on to the next wake-up whenever more coroutines sleep on
// it than before the call began (others of the app may sleep all along; time must not run while the
// call waits for the server).
framework::Reply drive(Job& j, std::size_t before, std::future<framework::Reply> reply) {
    // This limit is real time, not the manual clock's, which can jump by many minutes in an
    // instant. A call that hangs thus becomes an error reply that the test can show, instead of
    // blocking the run.
    const auto limit = std::chrono::steady_clock::now() + testing::kWaitLimit;
    // The one-millisecond wait is also the pause of the loop: it gives the app's threads real time
    // to work between two looks at the clock.
    while (reply.wait_for(milliseconds(1)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > limit) return framework::Reply::error("no reply in time");
        // With 2 sleepers before the call and 2 now, the call is busy with real work, such as
        // waiting for the fake's answer, and moving the clock would use up its time limits. With
        // 3, the call itself sleeps and the clock may go on.
        if (j.clock->sleepers() <= before) continue;
        // A sleeper can wake between the count and this line, so there may be no next wake-up at
        // all. One that is already due is taken as zero, so the clock isn't asked to go backwards.
        if (auto wake = j.clock->next_wake()) j.clock->advance(std::max(*wake, milliseconds(0)));
    }
    return reply.get();
}

framework::Reply call(Job& j, std::string_view name, std::string payload) {
    // The count has to be taken before the call starts. Taken afterwards it could include the
    // call's own sleep, and drive would then never see more sleepers than before and never move
    // the clock.
    const std::size_t before = j.clock->sleepers();
    return drive(j, before, j.app->start(name, framework::Payload::json_text(std::move(payload))));
}

// Starts the fake with its job script.
void start_server(Job& j, std::string_view script) {
    // The model file is the fake's script: the request below names it as the diffusion file. The
    // doubled braces come out of fmt as single ones, while braces inside the script pass unchanged
    // because it is an argument and not the format.
    write_file(j.data / "models" / "m" / "d.gguf",
               fmt::format("record={}\nerr={{listening}}\n{}end\n", j.record.string(), script));
    auto reply = call(j, "image_server_start",
                      R"({"request":{"modelId":"m","backend":"cpu","files":[{"role":"diffusion","name":"d.gguf"}]}})");
    // An ASSERT needs a function that returns nothing, and a failure leaves only this helper, so
    // the test that called it carries on to its own checks.
    ASSERT_EQ(testing::describe(reply), "null");
}

// Reads the record from disk at each call, so a test can watch it grow while a job is still
// running. The first part of a line tells its kind, the second holds its content.
std::vector<std::vector<std::string>> record_lines(const Job& j) {
    return runtime::test::latest_record(j.record);
}

// Gives the first body on record, which is why a test submits one job before it looks here. With
// no body recorded it gives an empty value, and lookups in that then fail the test.
json::Value submitted_body(const Job& j) {
    for (const auto& line : record_lines(j))
        if (line[0] == "body") return *json::parse(line[1]);
    return {};
}

// Counts only the questions about a job's state. The submission doesn't match, since the line must
// begin with GET and the path of a job. Each match adds one, as the comparison counts as 0 or 1.
std::size_t status_requests(const Job& j) {
    std::size_t n = 0;
    for (const auto& line : record_lines(j))
        n += line[0] == "request" && line[1].starts_with("GET /sdcpp/v1/jobs/");
    return n;
}

// The extra text lands inside "request", right after cfgScale, so it must bring its own leading
// comma, as in ,"seed":42. The default size of 512 by 512 is already a multiple of 32 and needs no
// cut.
std::string picture_args(std::string_view extra = "", std::uint32_t w = 512, std::uint32_t h = 512) {
    return fmt::format(R"({{"request":{{"prompt":"a cat","width":{},"height":{},"steps":4,"cfgScale":7{}}},)"
                       R"("onProgress":"__CHANNEL__:{}"}})",
                       w, h, extra, kChannel);
}

// The tests count on these values: 8 steps are the total when no high-noise pass is asked, and 80
// frames and 16 fps are what the reply falls back to. An extra may name a key a second time, as
// the range cases do with frames and fps.
std::string video_args(std::string_view extra = "") {
    return fmt::format(R"({{"request":{{"prompt":"waves","width":500,"height":300,"frames":80,"fps":16,"steps":8,)"
                       R"("cfgScale":6{}}},"onProgress":"__CHANNEL__:{}"}})",
                       extra, kChannel);
}

// Returns the picture's bytes and also leaves the file under the given name, where check_cut later
// finds the original. A second picture with the same name in one app replaces the first.
std::string make_png(const Job& j, std::string_view kind, int w, int h, std::string_view name = "engine.png") {
    const fs::path path = j.app->root() / std::string(name);
    const std::string command =
        fmt::format("/usr/bin/python3 {} make {} {} {} {}", kPngPeer.string(), kind, w, h, path.string());
    // The function returns a value, so it can't use ASSERT. The exception ends the test here
    // rather than letting it go on with an empty picture.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("png_peer make failed");
    return read_file(path);
}

// Makes one answer of the fake to a status request. The order of these lines in a script is the
// order in which the job sees them, and the last one is given again when the job keeps asking.
std::string status_line(std::string_view json) {
    return fmt::format("status={}\n", json);
}

std::string progress(int pass, int step, std::string_view preview = "") {
    // Without a preview text the key b64_json is left out altogether, and the message sent on is
    // then expected to carry null as its preview.
    if (preview.empty()) return status_line(fmt::format(R"({{"status":"working","preview":{{"pass":{},"step":{}}}}})", pass, step));
    return status_line(fmt::format(R"({{"status":"working","preview":{{"pass":{},"step":{},"b64_json":"{}"}}}})", pass,
                                   step, preview));
}

// A completed answer kept in a file, for results too large for a script line.
std::string completed_file(const Job& j, const std::string& result_json) {
    // The file name is fixed, so an app holds one completed answer at a time. The @ before the
    // path tells the fake to take the answer from the file.
    const fs::path path = j.app->root() / "completed.json";
    write_file(path, fmt::format(R"({{"status":"completed","result":{}}})", result_json));
    return fmt::format("status=@{}\n", path.string());
}

std::string picture_result(const std::string& png) {
    return fmt::format(R"({{"images":[{{"b64_json":"{}"}}]}})", base64::encode(png));
}

std::vector<std::string> messages(Job& j) {
    return j.app->capture().messages(kChannel);
}

// ---- progress --------------------------------------------------------------------------------------

TEST(ImageJobs, VideoProgressCountsBothPassesAndTheStoredFileIsTheDecodedResult) {
    Job j = make_job();
    std::string script;
    // Only step 2 carries the other preview text. The script states no picture type, so the type
    // in the data URLs expected below has to come from the preview's own beginning.
    for (int step = 1; step <= 4; ++step)
        script += progress(1, step, step == 2 ? "/9j/4AAQ" : "iVBORw0K");
    script += progress(2, 0);  // the second pass begins: nothing to send
    for (int step = 1; step <= 8; ++step) {
        script += progress(2, step);
        if (step == 3) script += progress(2, step);  // a repeat sends nothing
    }
    const std::string video = "\x1a\x45\xdf\xa3 webm bytes \x00\x01";
    script += completed_file(j, fmt::format(R"({{"b64_json":"{}","frame_count":81,"fps":16.5}})", base64::encode(video)));
    start_server(j, script);

    // A picture to start from, stored first.
    const std::string picture = make_png(j, "rgb", 64, 64);
    // The picture goes in as raw bytes and the reply is a JSON string with its id. The video
    // request names the picture by that id alone.
    auto added = j.app->call("image_add", framework::Payload::bytes({picture.begin(), picture.end()}));
    ASSERT_EQ(added.kind, framework::Reply::Kind::Json);
    const std::string picture_id = json::parse(added.text)->as_string();

    // The high-noise pass has 4 steps and the request itself 8, so the progress total has to be 4
    // + 8 = 12.
    auto reply = call(j, "video_generate",
                      video_args(fmt::format(R"(,"highNoise":{{"steps":4,"cfgScale":3.5}},"flowShift":3,"seed":42,)"
                                             R"("fromPicture":"{}")",
                                             picture_id)));
    ASSERT_EQ(reply.kind, framework::Reply::Kind::Json) << reply.text;
    auto result = *json::parse(reply.text);
    // The engine's own frame count of 81 wins over the 80 that were asked.
    EXPECT_EQ(result.get("frames")->as_u64(), 81u);
    EXPECT_EQ(result.get("fps")->as_u64(), 16u);  // not an integer: the request's
    EXPECT_EQ(result.get("width")->as_u64(), 500u);
    EXPECT_EQ(result.get("seed")->as_u64(), 42u);
    const std::string id = result.get("id")->as_string();
    EXPECT_EQ(read_file(j.data / "videos" / (id + ".webm")), video);

    std::vector<std::string> expected;
    // Steps of the second pass follow on from the first: pass 2, step 3 is sent as 4 + 3 = 7 of
    // 12. From 5 on the preview is null because the script gives the second pass none.
    for (int step = 1; step <= 12; ++step) {
        const std::string preview = step > 4 ? "null"
                                    : step == 2 ? R"("data:image/jpeg;base64,/9j/4AAQ")"
                                                : R"("data:image/png;base64,iVBORw0K")";
        expected.push_back(fmt::format(R"({{"step":{},"totalSteps":12,"preview":{}}})", step, preview));
    }
    // The lists are compared whole, so this also proves that neither the start of the second pass
    // nor the repeated step 3 produced a message of its own.
    EXPECT_EQ(messages(j), expected);

    const json::Value body = submitted_body(j);
    // A video's size goes to the engine as asked. A picture of 500 by 300 would be asked as 512 by
    // 320.
    EXPECT_EQ(body.get("width")->as_u64(), 500u);
    EXPECT_EQ(body.get("height")->as_u64(), 300u);
    EXPECT_EQ(body.get("video_frames")->as_u64(), 80u);
    EXPECT_EQ(body.get("output_format")->as_string(), "webm");
    EXPECT_EQ(body.get("sample_params")->get("flow_shift")->to_f64(), 3.0);
    EXPECT_EQ(body.get("sample_params")->get("sample_method")->as_string(), "default");
    const json::Value* high = body.get("high_noise_sample_params");
    ASSERT_NE(high, nullptr);
    EXPECT_EQ(high->get("sample_steps")->as_u64(), 4u);
    EXPECT_EQ(high->get("sample_method")->as_string(), "default");
    EXPECT_EQ(high->get("guidance")->get("txt_cfg")->to_f64(), 3.5);
    // The flow shift belongs in sample_params alone: it may appear neither in the high-noise block
    // nor at the top level of the body.
    EXPECT_EQ(high->get("flow_shift"), nullptr);
    EXPECT_EQ(body.get("flow_shift"), nullptr);
    // The engine gets the stored picture's bytes as base64, not the id, which means nothing to it.
    EXPECT_EQ(body.get("init_image")->as_string(), base64::encode(picture));
}

TEST(ImageJobs, AStepAboveTheTotalIsSentOnceAsTheTotal) {
    Job j = make_job();
    const std::string png = make_png(j, "rgb", 512, 512);
    // An answer without a status is a job that goes on.
    start_server(j, progress(1, 0) + status_line(R"({"preview":{"step":1}})") + progress(1, 2) + progress(1, 5) +
                        progress(1, 6) + completed_file(j, picture_result(png)));
    // Against a total of 4 the steps 0, 1, 2, 5, 6 give three messages: 0 sends nothing, 5 is
    // lowered to 4, and 6 is lowered to 4 as well and so counts as a repeat. The answer with step
    // 1 has no pass and is taken as the first.
    auto reply = call(j, "image_generate", picture_args());
    ASSERT_EQ(reply.kind, framework::Reply::Kind::Json) << reply.text;
    EXPECT_EQ(messages(j), (std::vector<std::string>{R"({"step":1,"totalSteps":4,"preview":null})",
                                                     R"({"step":2,"totalSteps":4,"preview":null})",
                                                     R"({"step":4,"totalSteps":4,"preview":null})"}));
}

TEST(ImageJobs, AVideoWithoutExtrasSendsNoneOfThem) {
    Job j = make_job();
    start_server(j, progress(1, 1) + completed_file(j, R"({"b64_json":"AAEC"})"));
    auto reply = call(j, "video_generate", video_args());
    ASSERT_EQ(reply.kind, framework::Reply::Kind::Json) << reply.text;
    const json::Value body = submitted_body(j);
    // A null pointer means that the key is missing from the body, which is stricter than a key
    // with the value null.
    EXPECT_EQ(body.get("high_noise_sample_params"), nullptr);
    EXPECT_EQ(body.get("init_image"), nullptr);
    EXPECT_EQ(body.get("sample_params")->get("flow_shift"), nullptr);
    // The result holds no frame count, so the reply gives the 80 that were asked.
    EXPECT_EQ(json::parse(reply.text)->get("frames")->as_u64(), 80u);
    // One step was reported and one message is sent. Completion adds no closing message, even
    // though the job stood at 1 of 8.
    EXPECT_EQ(messages(j), std::vector<std::string>{R"({"step":1,"totalSteps":8,"preview":null})"});
}

// ---- pictures ---------------------------------------------------------------------------------------

std::string check_cut(const Job& j, const fs::path& in, const fs::path& out, int x0, int y0, int w, int h) {
    // The script's output goes to a file so that, when the pictures differ, its explanation
    // becomes the returned text and appears in the failed comparison. The exit status alone
    // decides whether the answer is "ok".
    const std::string command = fmt::format("/usr/bin/python3 {} check {} {} {} {} {} {} > {}", kPngPeer.string(),
                                            in.string(), out.string(), x0, y0, w, h,
                                            (j.app->root() / "check.txt").string());
    const int status = std::system(command.c_str());
    std::string text = read_file(j.app->root() / "check.txt");
    return status == 0 ? "ok" : text;
}

TEST(ImageJobs, PicturesAreAskedInMultiplesOf32AndStoredCutToTheSizeAsked) {
    struct Case {
        std::uint32_t width, height;  // asked
        // The size of the picture that the fake returns, which needn't be the size it was asked
        // for.
        int engine_width, engine_height;
        // Where the stored part begins in the engine's picture, which is half of what is too much,
        // rounded down.
        int x0, y0;
        std::uint32_t stored_width, stored_height;
    };
    // In the first row (512 - 500) / 2 = 6 and (320 - 300) / 2 = 10. In the second 11 columns are
    // too many, and half of that is rounded down to 5. In the third 256 rows are fewer than 300,
    // so nothing is cut there and the offset is 0.
    const Case cases[] = {
        {500, 300, 512, 320, 6, 10, 500, 300},
        {501, 300, 512, 320, 5, 10, 501, 300},
        // Smaller than asked in one direction: that one stays, the other is cut, and the answer says so.
        {500, 300, 520, 256, 10, 0, 500, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}x{}", c.width, c.height));
        // Each case gets its own app, so the record and the engine.png on disk belong to this case
        // alone.
        Job j = make_job();
        const std::string png = make_png(j, "rgb", c.engine_width, c.engine_height);
        start_server(j, progress(1, 1) + completed_file(j, picture_result(png)));
        // The seed is the largest 32-bit unsigned number. It would change if it passed through a
        // signed or a single-precision value on its way to the engine or back.
        auto reply = call(j, "image_generate", picture_args(R"(,"seed":4294967295,"sampleMethod":"euler_a+2")", c.width, c.height));
        ASSERT_EQ(reply.kind, framework::Reply::Kind::Json) << reply.text;
        auto result = *json::parse(reply.text);
        EXPECT_EQ(result.get("width")->as_u64(), c.stored_width);
        EXPECT_EQ(result.get("height")->as_u64(), c.stored_height);
        EXPECT_EQ(result.get("seed")->as_u64(), 4294967295u);
        const fs::path stored = j.data / "images" / (result.get("id")->as_string() + ".png");
        EXPECT_EQ(check_cut(j, j.app->root() / "engine.png", stored, c.x0, c.y0, c.stored_width, c.stored_height), "ok");

        const json::Value body = submitted_body(j);
        // All three rows ask the engine for the same size, as 500 and 501 both round up to 16 * 32
        // = 512 and 300 to 10 * 32 = 320.
        EXPECT_EQ(body.get("width")->as_u64(), 512u);
        EXPECT_EQ(body.get("height")->as_u64(), 320u);
        EXPECT_EQ(body.get("seed")->as_u64(), 4294967295u);
        EXPECT_EQ(body.get("negative_prompt")->as_string(), "");
        EXPECT_EQ(body.get("output_format")->as_string(), "png");
        EXPECT_EQ(body.get("preview")->as_string(), "proj");
        EXPECT_EQ(body.get("preview_interval")->as_u64(), 1u);
        EXPECT_EQ(body.get("sample_params")->get("sample_steps")->as_u64(), 4u);
        EXPECT_EQ(body.get("sample_params")->get("sample_method")->as_string(), "euler_a+2");
        EXPECT_EQ(body.get("sample_params")->get("guidance")->get("txt_cfg")->to_f64(), 7.0);
    }
}

TEST(ImageJobs, AnExactSizeIsStoredByteForByteWithADrawnSeed) {
    Job j = make_job();
    const std::string png = make_png(j, "rgba", 512, 512);
    start_server(j, completed_file(j, picture_result(png)));
    auto reply = call(j, "image_generate", picture_args());
    ASSERT_EQ(reply.kind, framework::Reply::Kind::Json) << reply.text;
    auto result = *json::parse(reply.text);
    // Equal bytes, not just equal pixels: a picture that already has the right size must not be
    // decoded and written again.
    EXPECT_EQ(read_file(j.data / "images" / (result.get("id")->as_string() + ".png")), png);
    // A drawn seed stays within 2^31 - 1, although a request may give one up to 4294967295.
    EXPECT_LE(result.get("seed")->as_u64(), 2147483647u);
    // The reply must name the very seed that the engine received, or the user couldn't make the
    // same picture again.
    EXPECT_EQ(submitted_body(j).get("seed")->as_u64(), result.get("seed")->as_u64());
}

// ---- failures ------------------------------------------------------------------------------------

TEST(ImageJobs, EachFailureOfTheEngineEndsTheJobWithItsSentence) {
    struct Case {
        std::string name;
        std::string script;  // after the listening line
        // Chooses the command, and with it the noun in the sentence: "The picture couldn't be
        // made" or "The video couldn't be made".
        bool video;
        std::string sentence;  // the whole sentence, or its start when it ends in "*"
    };
    // Sound base64 around bytes that are no PNG, so this case gets past the base64 check and fails
    // only when the picture is read.
    const std::string not_png = base64::encode("GIF89a not a png");
    // The rows follow a job's course: first bad answers to the submission, then bad status
    // answers, then completed jobs whose result can't be used, and last a server that dies. The
    // exit code 3 and the signal 9 set in the scripts must come back in the sentences.
    const std::vector<Case> cases = {
        {"id with a hyphen", "submit={\"id\":\"a-b\"}\n", false, "The image engine didn't accept the request"},
        {"id a number", "submit={\"id\":7}\n", false, "The image engine didn't accept the request"},
        {"no id", "submit={\"error\":\"busy\"}\n", false, "The image engine didn't accept the request"},
        {"submit not JSON", "submit=<html>\n", false, "the image engine's answer isn't JSON: *"},
        {"status not JSON", status_line("nope"), false, "the image engine's answer isn't JSON: *"},
        {"failed without error", status_line(R"({"status":"failed"})"), false,
         "The picture couldn't be made: unknown error"},
        {"failed with a text", status_line(R"({"status":"failed","error":"out of memory"})"), false,
         "The picture couldn't be made: out of memory"},
        {"cancelled with an object", status_line(R"({"status":"cancelled","error":{"message":"stopped by user"}})"),
         true, "The video couldn't be made: stopped by user"},
        {"cancelled with an object of no text", status_line(R"({"status":"cancelled","error":{"message":3}})"), true,
         "The video couldn't be made: unknown error"},
        {"no images", status_line(R"({"status":"completed","result":{}})"), false,
         "The image engine returned no picture"},
        {"empty images", status_line(R"({"status":"completed","result":{"images":[]}})"), false,
         "The image engine returned no picture"},
        {"b64 a number", status_line(R"({"status":"completed","result":{"images":[{"b64_json":5}]}})"), false,
         "The image engine returned no picture"},
        {"no result", status_line(R"({"status":"completed"})"), false, "The image engine returned no picture"},
        {"bad base64", status_line(R"({"status":"completed","result":{"images":[{"b64_json":"abc"}]}})"), false,
         "The image engine's answer isn't valid base64"},
        {"not a PNG", status_line(fmt::format(R"({{"status":"completed","result":{{"images":[{{"b64_json":"{}"}}]}}}})", not_png)),
         false, "The image engine returned an unreadable picture: *"},
        {"no video", status_line(R"({"status":"completed","result":{"b64_json":null}})"), true,
         "The image engine returned no video"},
        {"crash", "crash_at=2\ncrash_err=error: bad tensor shape\ncrash_exit=3\n" + progress(1, 1), false,
         "The image engine stopped while drawing (exit code 3)*"},
        {"killed", "crash_at=1\ncrash_signal=9\n", true, "The image engine stopped while drawing (signal 9)*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Job j = make_job();
        start_server(j, c.script);
        auto reply = call(j, c.video ? "video_generate" : "image_generate", c.video ? video_args() : picture_args());
        ASSERT_EQ(reply.kind, framework::Reply::Kind::Error) << reply.text;
        // The star is a mark of this table and is cut off before the comparison. It serves
        // sentences whose ending depends on a parser's words or on the engine's output.
        if (c.sentence.ends_with("*"))
            EXPECT_TRUE(reply.text.starts_with(c.sentence.substr(0, c.sentence.size() - 1))) << reply.text;
        else
            EXPECT_EQ(reply.text, c.sentence);
        // The line that the engine wrote before it died must reach the user, as the exit code
        // alone doesn't tell what went wrong.
        if (c.name == "crash") {
            EXPECT_NE(reply.text.find("bad tensor shape"), std::string::npos) << reply.text;
        }
        // Only a crash empties the slot.
        const bool ended = c.name == "crash" || c.name == "killed";
        EXPECT_EQ(testing::describe(call(j, "image_server_running", "{}")), ended ? "null" : R"("m")");
        // The folder may not have been made at all, and is_empty fails on a missing path, so
        // existence is asked first. Either way a failed job leaves no picture behind.
        EXPECT_TRUE(!fs::exists(j.data / "images") || fs::is_empty(j.data / "images"));
    }
}

TEST(ImageJobs, ASlowStatusRequestIsAnEngineThatDidNotAnswer) {
    ServerWaits waits = job_waits();
    // The fake holds each status answer back for 5000 ms, far beyond these 200 ms, so the
    // request's own limit ends the job.
    waits.job_poll_limit = milliseconds(200);
    Job j = make_job(waits);
    start_server(j, "status_delay_ms=5000\n" + progress(1, 1));
    auto reply = call(j, "image_generate", picture_args());
    EXPECT_EQ(testing::describe(reply), "rejected: The image engine didn't answer: the request took too long");
    // A request that took too long ends the job but not the server, which goes on holding the
    // model.
    EXPECT_EQ(testing::describe(call(j, "image_server_running", "{}")), R"("m")");
}

TEST(ImageJobs, StoppingTheServerDuringAJobEndsIt) {
    Job j = make_job();
    start_server(j, progress(1, 1));
    // This is call() taken apart: call() would block until the reply, while this test has to act
    // in the middle of the job. The count is again taken before the start.
    const std::size_t before = j.clock->sleepers();
    auto reply = j.app->start("image_generate", framework::Payload::json_text(picture_args()));
    // Let it poll a few times, then stop the server under it.
    while (status_requests(j) < 2) {
        if (j.clock->sleepers() > before) j.clock->advance(*j.clock->next_wake());
        // The fake answers in real time, so the loop has to leave it some before it looks at the
        // record again.
        std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_EQ(testing::describe(call(j, "image_server_stop", "{}")), "null");
    // Uses the count from before the job, so that any sleep the job still has to finish is seen as
    // its own and the clock moves on for it.
    EXPECT_EQ(testing::describe(drive(j, before, std::move(reply))), "rejected: Image generation was stopped.");
}

TEST(ImageJobs, AJobWithoutChangeForMoreThanTheStallLimitFailsWithoutAFurtherRequest) {
    // Polls at 900 s steps: the first answer (at 900) sets the change; at 2700 exactly 1800 s have passed
    // and it still asks; at 3600 it gives up.
    ServerWaits waits = job_waits();
    waits.job_poll = seconds(900);
    Job j = make_job(waits);
    start_server(j, progress(1, 1));
    auto reply = call(j, "image_generate", picture_args());
    EXPECT_EQ(testing::describe(reply),
              "rejected: The picture couldn't be made: the image engine stopped making progress. Try again, or with "
              "fewer steps.");
    // The requests fall at 900, 1800 and 2700 s. The age of the last change is checked before
    // asking, so the wake-up at 3600 s adds no fourth.
    EXPECT_EQ(status_requests(j), 3u);
}

TEST(ImageJobs, ANewStepEvery29MinutesNeverStalls) {
    ServerWaits waits = job_waits();
    // 29 minutes are 1740 s, just under the limit of 1800. The job takes four such waits, 6960 s
    // in all, so it passes only if the limit counts from the last change and not from the start.
    waits.job_poll = seconds(29 * 60);
    Job j = make_job(waits);
    const std::string png = make_png(j, "grey", 512, 512);
    start_server(j, progress(1, 1) + progress(1, 2) + progress(1, 3) + completed_file(j, picture_result(png)));
    auto reply = call(j, "image_generate", picture_args());
    EXPECT_EQ(reply.kind, framework::Reply::Kind::Json) << reply.text;
}

TEST(ImageJobs, ChecksComeInEachJobsOrder) {
    // No server runs: the order of the checks decides which sentence comes.
    Job j = make_job();
    // 63 and 2049 lie just outside the sides allowed, and the two requests written out use 64 and
    // 2048, so that only the blank prompt or the 101 steps can be at fault. The last row has a bad
    // sample method, yet the missing server is reported first.
    const std::pair<std::string, std::string> cases[] = {
        {picture_args("", 63), "rejected: invalid image request"},
        {picture_args("", 2049), "rejected: invalid image request"},
        {R"({"request":{"prompt":" \n\t","width":64,"height":2048,"steps":1,"cfgScale":1},"onProgress":"__CHANNEL__:1"})",
         "rejected: invalid image request"},
        {R"({"request":{"prompt":"a","width":64,"height":2048,"steps":101,"cfgScale":1},"onProgress":"__CHANNEL__:1"})",
         "rejected: invalid image request"},
        {picture_args(R"(,"sampleMethod":"a-b")"), "rejected: The image engine isn't running"},
    };
    for (const auto& [args, answer] : cases)
        EXPECT_EQ(testing::describe(call(j, "image_generate", args)), answer) << args;
    // For a video the sample method is checked before the server and the picture id after it, so
    // the same bad method gets another answer here than for a picture.
    const std::pair<std::string, std::string> videos[] = {
        {video_args(R"(,"frames":0)"), "rejected: invalid video request"},
        {video_args(R"(,"frames":242)"), "rejected: invalid video request"},
        {video_args(R"(,"fps":61)"), "rejected: invalid video request"},
        {video_args(R"(,"sampleMethod":"a-b")"), "rejected: invalid request"},
        {video_args(R"(,"fromPicture":"0123456789abcdef0123456g")"), "rejected: The image engine isn't running"},
    };
    for (const auto& [args, answer] : videos)
        EXPECT_EQ(testing::describe(call(j, "video_generate", args)), answer) << args;

    // With a server running, the checks that come after that one get their turn.
    start_server(j, progress(1, 1));
    EXPECT_EQ(testing::describe(call(j, "image_generate", picture_args(R"(,"sampleMethod":"a-b")"))),
              "rejected: invalid request");
    EXPECT_EQ(testing::describe(call(j, "video_generate", video_args(R"(,"fromPicture":"0123456789abcdef0123456g")"))),
              "rejected: That picture wasn't found");
    // This id is one digit short and the one before it ends in a letter past f. Both are answered
    // like a picture that doesn't exist.
    EXPECT_EQ(testing::describe(call(j, "video_generate", video_args(R"(,"fromPicture":"0123456789abcdef0123456")"))),
              "rejected: That picture wasn't found");
}

// ---- small rules --------------------------------------------------------------------------------

TEST(ImageJobRules, SampleMethods) {
    // No method and an empty one differ: the first becomes "default", the second is refused. Up to
    // 32 characters are taken, with underscore and plus among them but no hyphen or space.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "default"},
        {"euler_a", "euler_a"},
        {"dpm++2m", "dpm++2m"},
        {std::string(32, 'a'), std::string(32, 'a')},
        {std::string(33, 'a'), "invalid request"},
        {"", "invalid request"},
        {"a-b", "invalid request"},
        {"a b", "invalid request"},
    };
    for (const auto& [method, answer] : cases) {
        auto got = validate_sample_method(method);
        // The second column holds either the method or the error's message, so one comparison
        // serves both outcomes.
        EXPECT_EQ(got ? *got : got.error().message, answer);
    }
}

TEST(ImageJobRules, RecordsReadTheirArraysAndTypes) {
    auto image = json::from_text<GenerateRequest>(R"({"prompt":"p","width":64,"height":64,"steps":1,"cfgScale":7})");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->negative_prompt, "");
    EXPECT_EQ(image->cfg_scale, 7.0f);
    EXPECT_FALSE(image->seed);
    // A negative prompt may be left out and is then empty, but a null in its place is refused.
    EXPECT_FALSE(json::from_text<GenerateRequest>(R"({"prompt":"p","negativePrompt":null,"width":64,"height":64,"steps":1,"cfgScale":7})"));
    EXPECT_FALSE(json::from_text<GenerateRequest>(R"({"prompt":"p","width":64,"height":64,"steps":1,"cfgScale":7,"seed":-1})"));
    // Written as an array, a record needs all its places: this one has seven values where eight
    // are due, even though the last ones may be null.
    EXPECT_FALSE(json::from_text<GenerateRequest>(R"(["p","",64,64,1,7,null])"));
    // The height is 65 and not 64 so that a swap of width and height would show.
    auto eight = json::from_text<GenerateRequest>(R"(["p","n",64,65,1,7,"euler",null])");
    ASSERT_TRUE(eight);
    EXPECT_EQ(eight->height, 65u);
    EXPECT_EQ(*eight->sample_method, "euler");
    EXPECT_FALSE(eight->seed);

    // The thirteen in their own order: flowShift before the method, the picture before the seed.
    auto video = json::from_text<VideoRequest>(R"(["p","n",64,64,9,8,7,6,2.5,"euler",[4,3],"ab",11])");
    ASSERT_TRUE(video) << video.error().message;
    EXPECT_EQ(video->frames, 9u);
    EXPECT_EQ(video->fps, 8u);
    EXPECT_EQ(video->steps, 7u);
    EXPECT_EQ(*video->flow_shift, 2.5f);
    EXPECT_EQ(*video->sample_method, "euler");
    EXPECT_EQ(video->high_noise->steps, 4u);
    EXPECT_EQ(*video->from_picture, "ab");
    EXPECT_EQ(*video->seed, 11u);
    // Twelve values: the seed at the end is missing, and an array may not stop early even when
    // only an optional place is left.
    EXPECT_FALSE(json::from_text<VideoRequest>(R"(["p","n",64,64,9,8,7,6,2.5,"euler",[4,3],"ab"])"));
    // No fps is given, and unlike the extras it has no default.
    EXPECT_FALSE(json::from_text<VideoRequest>(R"({"prompt":"p","width":64,"height":64,"frames":1,"steps":1,"cfgScale":1})"));
    EXPECT_FALSE(json::from_text<VideoRequest>(
        R"({"prompt":"p","width":64,"height":64,"frames":1,"fps":1,"steps":1,"cfgScale":1,"highNoise":{"steps":1}})"));
    // A null high-noise block counts as none, while the block above with steps but no cfgScale is
    // refused as incomplete.
    EXPECT_TRUE(json::from_text<VideoRequest>(
        R"({"prompt":"p","width":64,"height":64,"frames":1,"fps":1,"steps":1,"cfgScale":1,"highNoise":null})"));

    // The members come out in this fixed order, and each number is different so that two exchanged
    // members would be noticed.
    EXPECT_EQ(framework::to_json_text(ImageResult{"ab", 1, 2, 3}), R"({"id":"ab","width":1,"height":2,"seed":3})");
    EXPECT_EQ(framework::to_json_text(VideoResult{"ab", 1, 2, 3, 4, 5}),
              R"({"id":"ab","width":1,"height":2,"frames":3,"fps":4,"seed":5})");
}

// ---- the cut, every colour type -----------------------------------------------------------------

TEST(EnginePictureFit, EveryColourTypeIsCutPixelForPixel) {
    Job j = make_job();
    // PNG packs pixels of 1, 2 or 4 bits into shared bytes, so a cut from column 5 can begin
    // inside a byte: at bit 5 with one bit per pixel, at bit 20 with four. A cut that copied whole
    // bytes would shift such pictures.
    const char* kinds[] = {"grey",   "grey_alpha", "rgb",        "rgba",  "palette", "grey16",
                           "rgb16",  "rgba16",     "interlaced", "grey1", "grey2",   "palette4"};
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        const std::string png = make_png(j, kind, 71, 50, std::string(kind) + ".png");
        // Both differences are odd, 71 - 60 = 11 and 50 - 41 = 9, so the halves are rounded down
        // to the offsets 5 and 4 that are checked below.
        auto fitted = fit_engine_picture(png, 60, 41);
        ASSERT_TRUE(fitted) << fitted.error().message;
        EXPECT_EQ(fitted->size, (PictureSize{60, 41}));
        const fs::path out = j.app->root() / (std::string(kind) + ".cut.png");
        write_file(out, fitted->png);
        EXPECT_EQ(check_cut(j, j.app->root() / (std::string(kind) + ".png"), out, 5, 4, 60, 41), "ok");
    }
}

TEST(EnginePictureFit, SmallerPicturesAndBrokenOnesAreNotCut) {
    Job j = make_job();
    const std::string png = make_png(j, "rgb", 64, 64);
    // The width of 64 is less than the 100 asked and the height fits exactly, so nothing is cut
    // and the same bytes come back.
    auto same = fit_engine_picture(png, 100, 64);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->png, png);
    EXPECT_EQ(same->size, (PictureSize{64, 64}));
    // Twenty bytes hold the signature, the first chunk's length and type, and the width, but break
    // off before the height.
    auto broken = fit_engine_picture(png.substr(0, 20), 32, 32);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message.starts_with("The image engine returned an unreadable picture: "));
    // Sound headers, damaged pixels: the cut decodes them and says so.
    std::string damaged = png;
    // A PNG ends with a 12-byte end chunk, preceded by the 4-byte checksum of the chunk before it.
    // The byte 20 from the end therefore lies in the last pixel chunk's data, if that comes right
    // before the end. Asking for 32 by 32 forces a cut, and with it the decoding.
    damaged[damaged.size() - 20] ^= 0x55;
    EXPECT_FALSE(fit_engine_picture(damaged, 32, 32));
}

}  // namespace
}  // namespace velmoran::imagegen
