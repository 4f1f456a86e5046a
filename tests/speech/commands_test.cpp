// The four speech commands through the test app, on a scripted sound system: the status and the model
// choice, every answer of speech_stop that needs no working model, the busy gate, and the level events.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "runtime/model_folders.h"
#include "speech/scripted_audio.h"
#include "speech/speech.h"
#include "support/test_app.h"

namespace velmoran::speech::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmoran::testing::TestApp;

// The test app with its speech state turned over to a scripted device and a manual clock. The
// constructor does this before a test can invoke a command. The app is declared first and so
// destroyed last, which keeps the plain pointer in state valid for the other members' lifetime.
struct SpeechApp {
    explicit SpeechApp(Script script = {})
        : audio(std::make_shared<ScriptedAudio>(std::move(script))), clock(std::make_shared<ManualLevelClock>()) {
        state = app.app().state<SpeechState>();
        state->audio = audio;
        state->level_clock = clock;
        state->start.wait = 2s;
        // The path lies in the app's own root and no file is written there yet, so a test starts
        // without a model until it calls write().
        state->builtin_model = app.root() / "resources" / "speech" / "ggml-base-q5_1.bin";
        models = app.app().state<velmoran::models::ModelDirs>()->app;
    }
    // The default bytes are enough for the status, which goes by the file being there, but fail as
    // soon as a transcription tries to load them.
    void write(const fs::path& path, std::string_view bytes = "not a model") {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << bytes;
    }
    fs::path better() const { return models / "whisper-large-v3-turbo" / "ggml-large-v3-turbo-q5_0.bin"; }
    // Records `samples` mono samples at 16 kHz and stops.
    std::string record_and_stop(std::size_t samples) {
        EXPECT_EQ(app.invoke("speech_start"), "null");
        audio->deliver(std::vector<float>(samples, 0.1f));
        // A refusal comes back as text starting with "rejected: ", so callers can compare success
        // and failure in the same way.
        return app.invoke("speech_stop");
    }

    TestApp app;
    std::shared_ptr<ScriptedAudio> audio;
    std::shared_ptr<ManualLevelClock> clock;
    SpeechState* state = nullptr;
    fs::path models;
};

TEST(SpeechCommands, StatusFollowsTheModelFilesOnDisk) {
    SpeechApp s;
    auto status = [&] { return s.app.invoke("speech_status"); };
    EXPECT_EQ(status(), R"({"modelReady":false,"using":null,"better":false,"recording":false})");
    fs::create_directories(s.better());  // a folder of the file's name is no model
    EXPECT_EQ(status(), R"({"modelReady":false,"using":null,"better":false,"recording":false})");
    // The folder has to go before a file of the same name can be written below.
    fs::remove(s.better());
    s.write(s.state->builtin_model);
    EXPECT_EQ(status(), R"({"modelReady":true,"using":"builtIn","better":false,"recording":false})");
    s.write(s.better());
    // With both files present the better model is chosen over the built-in one.
    EXPECT_EQ(status(), R"({"modelReady":true,"using":"better","better":true,"recording":false})");
    EXPECT_EQ(s.app.invoke("speech_start"), "null");
    EXPECT_EQ(status(), R"({"modelReady":true,"using":"better","better":true,"recording":true})");
    EXPECT_EQ(s.app.invoke("speech_cancel"), "null");
    fs::remove(s.better());
    // The files are looked up at each call, so deleting the better model falls back to the
    // built-in one without a restart.
    EXPECT_EQ(status(), R"({"modelReady":true,"using":"builtIn","better":false,"recording":false})");
    // No model becomes JSON null, the same as "using":null in the answers above.
    EXPECT_EQ(speech_model_to_json(std::nullopt), json::Value());
}

// Stopping with nothing to stop is an error, while cancelling is harmless and answers null.
TEST(SpeechCommands, StopAndCancelWithoutARecording) {
    SpeechApp s;
    EXPECT_EQ(s.app.invoke_error("speech_stop"), "Not recording.");
    EXPECT_EQ(s.app.invoke("speech_cancel"), "null");
}

TEST(SpeechCommands, AShortRecordingIsEmptyWithoutAModelAndALongOneNeedsOne) {
    SpeechApp s;
    // The limit is 4,000 samples, a quarter of a second at 16 kHz. One sample fewer answers an
    // empty text before a model is asked for; exactly 4,000 goes on and fails for lack of one.
    EXPECT_EQ(s.record_and_stop(3'999), R"("")");
    EXPECT_EQ(s.record_and_stop(4'000), "rejected: The speech model isn't on this computer.");
    EXPECT_EQ(s.app.invoke_error("speech_stop"), "Not recording.");  // that recording is gone
    // A refused transcription must give the busy flag back, or later stops would be refused as
    // well.
    EXPECT_FALSE(s.state->busy->load());
}

TEST(SpeechCommands, AFileThatIsNoModelFailsToLoadAndClearsBusy) {
    SpeechApp s;
    s.write(s.state->builtin_model);
    // 8,000 samples are half a second, well over the limit for short recordings, so the stop gets
    // as far as loading the file.
    EXPECT_EQ(s.record_and_stop(8'000),
              "rejected: Couldn't load the speech model: Failed to create a new whisper context.");
    EXPECT_FALSE(s.state->busy->load());
}

TEST(SpeechCommands, ASecondStopDuringATranscriptionLosesItsRecording) {
    SpeechApp s;
    s.write(s.state->builtin_model);
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool go = false;
    // Holds the first stop just before its transcription. It reports its arrival through entered,
    // then waits for go; the wait releases the mutex, so the test can take it meanwhile.
    s.state->before_transcribe = [&] {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return go; });
    };
    EXPECT_EQ(s.app.invoke("speech_start"), "null");
    s.audio->deliver(std::vector<float>(8'000, 0.1f));
    // Started without waiting for the answer, since this stop can't finish until the test sets go.
    auto first = s.app.start("speech_stop", framework::Payload());
    {
        std::unique_lock lock(mutex);
        // From here on the first stop is known to be inside the hook and to count as busy.
        ASSERT_TRUE(changed.wait_for(lock, kLimit, [&] { return entered; }));
    }
    // A new recording may start while the first is written down; its stop is refused.
    EXPECT_EQ(s.record_and_stop(8'000), "rejected: Still writing down the last recording.");
    EXPECT_EQ(s.app.invoke("speech_cancel"), "null");  // nothing records: the transcription goes on
    {
        // Set under the mutex, so the change can't slip in between the hook's check of go and its
        // going to sleep.
        std::lock_guard lock(mutex);
        go = true;
    }
    changed.notify_all();
    ASSERT_EQ(first.wait_for(kLimit), std::future_status::ready);
    // The first stop still ends with its own load error, so neither the refused stop nor the
    // cancel disturbed it.
    EXPECT_EQ(velmoran::testing::describe(first.get()),
              "rejected: Couldn't load the speech model: Failed to create a new whisper context.");
    EXPECT_FALSE(s.state->busy->load());
}

TEST(SpeechCommands, StatusAnswersAtOnceWhileAStartWaitsForTheMicrophone) {
    Script script;
    script.hold_play = true;
    SpeechApp s(script);
    // Runs in the background because the held play() keeps this command from answering.
    auto start = s.app.start("speech_start", framework::Payload());
    ASSERT_TRUE(s.audio->wait_play_called());
    // The status doesn't wait for the pending start and reports no recording until that start has
    // succeeded.
    EXPECT_EQ(s.app.invoke("speech_status"), R"({"modelReady":false,"using":null,"better":false,"recording":false})");
    s.audio->release_play();
    ASSERT_EQ(start.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(velmoran::testing::describe(start.get()), "null");
    EXPECT_EQ(s.app.invoke("speech_status"), R"({"modelReady":false,"using":null,"better":false,"recording":true})");
    EXPECT_EQ(s.app.invoke("speech_cancel"), "null");
}

TEST(SpeechCommands, AStartThatTimesOutAnswersTheSentence) {
    Script script;
    script.hold_play = true;
    SpeechApp s(script);
    // Replaces the two seconds set by SpeechApp, so the time-out comes quickly.
    s.state->start.wait = 50ms;
    EXPECT_EQ(s.app.invoke_error("speech_start"), "The microphone didn't start (is another app using it?).");
    // Lets the abandoned capture thread go on, so that it can release its stream before the test
    // ends.
    s.audio->release_play();
    EXPECT_TRUE(s.audio->wait_released());
}

TEST(SpeechCommands, LevelsArriveAsEvents) {
    SpeechApp s;
    EXPECT_EQ(s.app.invoke("speech_start"), "null");
    // The capture thread must be waiting on the clock before it is advanced, so that the 100 ms
    // count as its first period.
    ASSERT_TRUE(s.clock->wait_for_waits(1));
    s.audio->deliver<float>({0.5f, -0.25f});
    s.clock->advance(100ms);
    const auto events = s.app.wait_events(1);
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0].name, "speech-level");
    // The peak of 0.5 and -0.25 is 0.5, after 100 ms. The time must be printed in short form: a
    // float 0.1 widened to double would read 0.10000000149011612.
    EXPECT_EQ(events[0].payload, R"({"level":0.5,"seconds":0.1})");
    EXPECT_EQ(s.app.invoke("speech_cancel"), "null");
}

}  // namespace
}  // namespace velmoran::speech::test
