// The recorder against a scripted sound system: every start sentence, the hand-shake's time-out, the
// 300-second cap, levels on an injected clock, stream errors and a capture thread that dies.
#include <functional>
#include <thread>
#include <stdexcept>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "speech/capture.h"
#include "speech/scripted_audio.h"

namespace velmoran::speech::test {
namespace {

using namespace std::chrono_literals;

// Gathers the levels a recorder emits. The emit callback can run on the capture thread while the
// test reads, so both methods take the mutex, and all() returns a copy that can be checked with no
// lock held.
struct Levels {
    std::mutex mutex;
    std::vector<SpeechLevel> seen;
    void add(const SpeechLevel& level) {
        std::lock_guard lock(mutex);
        seen.push_back(level);
    }
    std::vector<SpeechLevel> all() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

// One recorder slot with its scripted device and hand-driven clock. The callback made by context()
// keeps a pointer to this object, so a Rig must stay in place and outlive any capture that can
// still emit. The slot is declared last and so destroyed first, while levels, clock and audio
// still exist.
struct Rig {
    explicit Rig(Script script)
        : audio(std::make_shared<ScriptedAudio>(std::move(script))), clock(std::make_shared<ManualLevelClock>()) {}
    // Each call hands out the same audio and clock, so a second start on this rig is counted by
    // the same streams_built().
    CaptureContext context() {
        return {audio, [this](const SpeechLevel& level) { levels.add(level); }, clock};
    }
    std::shared_ptr<ScriptedAudio> audio;
    std::shared_ptr<ManualLevelClock> clock;
    Levels levels;
    RecorderSlot slot;
};

// After each failed start the slot must be as if nothing had happened: is_recording() is false and
// a stop answers "Not recording." instead of repeating the start's error.
TEST(SpeechCapture, StartFailuresAnswerTheirSentenceAndLeaveTheSlotEmpty) {
    struct Case {
        std::string_view name;
        Script script;
        std::string_view expected;
    };
    // Changes the sample format alone and leaves the script's other defaults, so the format is
    // what makes the start fail.
    auto format = [](SampleFormat f) {
        Script s;
        s.config.format = f;
        return s;
    };
    Script none;
    none.no_device = true;
    Script config;
    config.config_error = "Failed to get audio client";
    Script build;
    build.build_error = "Failed to build audio client";
    Script play;
    play.play_error = "The requested device is temporarily busy.";
    // A configuration error is put after a colon, while build and play errors go in brackets
    // followed by advice. The device's text is inserted unchanged: the play error brings its own
    // full stop, which gives "busy.)." in the expected sentence.
    const Case cases[] = {
        {"no device", none, "No microphone found. Connect one or check the sound settings."},
        {"configuration", config, "The microphone can't be used: Failed to get audio client"},
        {"F64", format(SampleFormat::F64), "The microphone's sound format (F64) isn't supported."},
        {"U8", format(SampleFormat::U8), "The microphone's sound format (U8) isn't supported."},
        {"I24", format(SampleFormat::I24), "The microphone's sound format (I24) isn't supported."},
        {"DsdU8", format(SampleFormat::DsdU8), "The microphone's sound format (DsdU8) isn't supported."},
        {"build", build,
         "The microphone can't be used (Failed to build audio client). Check that it's connected and turned on in "
         "the system's sound settings."},
        {"play", play,
         "The microphone can't be used (The requested device is temporarily busy.). Check that it's connected and "
         "turned on in the system's sound settings."},
    };
    for (const auto& c : cases) {
        Rig rig(c.script);
        auto started = start_microphone(rig.slot, rig.context());
        // A start that succeeds ends the test here, so error() below is read only from a failed
        // result.
        ASSERT_FALSE(started) << c.name;
        EXPECT_EQ(started.error().message, c.expected) << c.name;
        EXPECT_FALSE(is_recording(rig.slot)) << c.name;
        EXPECT_EQ(stop_recording(rig.slot).error().message, "Not recording.") << c.name;
    }
}

TEST(SpeechCapture, SamplesOfEachFormatComeBackAsFullScaleFloats) {
    struct Case {
        std::string_view name;
        SampleFormat format;
        std::function<void(ScriptedAudio&)> deliver;
        std::vector<float> expected;
    };
    // Signed samples are divided by the size of their negative limit: 16384 / 32768 = 0.5 for I16
    // and 2^30 / 2^31 = 0.5 for I32. U16 is first centred on 32768, so 49152 gives (49152 - 32768)
    // / 32768 = 0.5. The highest integer stays just below 1. F32 passes through unclamped, so 1.5
    // stays 1.5.
    const Case cases[] = {
        {"I16", SampleFormat::I16,
         [](ScriptedAudio& a) { a.deliver<std::int16_t>({-32768, 0, 16384, 32767}); },
         {-1.0f, 0.0f, 0.5f, 32767.0f / 32768.0f}},
        {"I32", SampleFormat::I32,
         [](ScriptedAudio& a) { a.deliver<std::int32_t>({std::numeric_limits<std::int32_t>::min(), 1 << 30}); },
         {-1.0f, 0.5f}},
        {"U16", SampleFormat::U16, [](ScriptedAudio& a) { a.deliver<std::uint16_t>({0, 32768, 49152, 65535}); },
         {-1.0f, 0.0f, 0.5f, 32767.0f / 32768.0f}},
        {"F32", SampleFormat::F32, [](ScriptedAudio& a) { a.deliver<float>({1.5f, -0.25f}); }, {1.5f, -0.25f}},
    };
    for (const auto& c : cases) {
        Script script;
        // One channel at 16 kHz leaves the mono mix and the rate conversion nothing to change, so
        // the exact comparison below sees the format conversion alone.
        script.config = {16'000, 1, c.format};
        Rig rig(script);
        ASSERT_TRUE(start_microphone(rig.slot, rig.context())) << c.name;
        EXPECT_TRUE(is_recording(rig.slot)) << c.name;
        c.deliver(*rig.audio);
        auto samples = stop_recording(rig.slot);
        ASSERT_TRUE(samples) << c.name << ": " << samples.error().message;
        EXPECT_EQ(*samples, c.expected) << c.name;
        EXPECT_TRUE(rig.audio->wait_released()) << c.name;
    }
}

TEST(SpeechCapture, StartingTwiceKeepsOneCaptureAndOneStopEndsIt) {
    Rig rig(Script{});
    ASSERT_TRUE(start_microphone(rig.slot, rig.context()));
    // The second start answers success but builds no second stream, so there is one capture for
    // the one stop to end.
    ASSERT_TRUE(start_microphone(rig.slot, rig.context()));
    EXPECT_EQ(rig.audio->streams_built(), 1);
    EXPECT_TRUE(stop_recording(rig.slot));
    EXPECT_EQ(stop_recording(rig.slot).error().message, "Not recording.");
}

TEST(SpeechCapture, LevelsComeEveryPeriodWithThePeakAndZeroWhenNothingArrived) {
    Rig rig(Script{});
    ASSERT_TRUE(start_microphone(rig.slot, rig.context()));
    // The count of waits is cumulative. Seeing the next wait before touching the clock or the
    // samples means the capture thread has finished the period before, so each delivery falls into
    // a known period.
    ASSERT_TRUE(rig.clock->wait_for_waits(1));
    // The peak is taken by magnitude, so -0.5 gives 0.5, and the NaN must not become the peak or
    // spoil it.
    rig.audio->deliver<float>({0.25f, -0.5f, std::nanf(""), 0.1f});
    rig.clock->advance(100ms);
    ASSERT_TRUE(rig.clock->wait_for_waits(2));
    rig.clock->advance(100ms);  // nothing arrived meanwhile
    ASSERT_TRUE(rig.clock->wait_for_waits(3));
    rig.audio->deliver<float>({-3.0f});  // louder than full scale
    // One long jump gives one level, not fifteen: three levels in total, the last at 0.1 + 0.1 +
    // 1.5 = 1.7 seconds.
    rig.clock->advance(1500ms);
    ASSERT_TRUE(rig.clock->wait_for_waits(4));
    ASSERT_TRUE(stop_recording(rig.slot));
    const auto levels = rig.levels.all();
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0].level, 0.5f);
    EXPECT_FLOAT_EQ(levels[0].seconds, 0.1f);
    EXPECT_EQ(levels[1].level, 0.0f);
    EXPECT_FLOAT_EQ(levels[1].seconds, 0.2f);
    // The level is clamped to 1 although the sample was -3. Only the meter is limited; recorded
    // floats keep their value, as the F32 case above shows.
    EXPECT_EQ(levels[2].level, 1.0f);
    EXPECT_FLOAT_EQ(levels[2].seconds, 1.7f);
}

TEST(SpeechCapture, TheBufferStopsAtThreeHundredSecondsWhileLevelsGoOn) {
    // 100 Hz stereo: the cap is 100 x 2 x 300 = 60,000 interleaved samples.
    Script script;
    // The low rate keeps the cap small. At 48 kHz stereo it would take 48,000 x 2 x 300 = 28.8
    // million samples to reach it.
    script.config = {100, 2, SampleFormat::F32};
    Rig rig(script);
    ASSERT_TRUE(start_microphone(rig.slot, rig.context()));
    ASSERT_TRUE(rig.clock->wait_for_waits(1));
    rig.audio->deliver(std::vector<float>(59'999, 0.25f));
    rig.audio->deliver(std::vector<float>(5, 0.5f));  // one fits, four are past the cap
    // The buffer is already full, so this whole block is dropped from the recording, yet it still
    // counts for the level.
    rig.audio->deliver(std::vector<float>(10, 0.75f));
    rig.clock->advance(100ms);
    ASSERT_TRUE(rig.clock->wait_for_waits(2));
    auto samples = stop_recording(rig.slot);
    ASSERT_TRUE(samples);
    // 30,000 frames of mono at 100 Hz give 30,000 / 0.00625 = 4.8 million samples at 16 kHz.
    EXPECT_EQ(samples->size(), 4'800'000u);
    EXPECT_EQ(samples->back(), 0.375f);  // the last frame: (0.25 + 0.5) / 2
    const auto levels = rig.levels.all();
    ASSERT_EQ(levels.size(), 1u);
    // 0.75 occurs only in samples past the cap, so this level shows that the meter reads what
    // arrives, not what is kept.
    EXPECT_EQ(levels[0].level, 0.75f);
}

TEST(SpeechCapture, AStartThatNeverHandsShakesGivesUpAndItsThreadEndsByItself) {
    Script script;
    script.hold_play = true;
    Rig rig(script);
    // play() is held by the script, so the hand-shake can't come and the start gives up after 50
    // ms.
    auto started = start_microphone(rig.slot, rig.context(), StartOptions{50ms});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "The microphone didn't start (is another app using it?).");
    EXPECT_FALSE(is_recording(rig.slot));
    // Makes sure the capture thread has reached play() before it is let go, so the late thread's
    // clean-up is what gets tested.
    ASSERT_TRUE(rig.audio->wait_play_called());
    rig.audio->release_play();
    // The detached thread finds its stop channel closed and releases the stream without a level.
    EXPECT_TRUE(rig.audio->wait_released());
    EXPECT_TRUE(rig.levels.all().empty());
    // A new start afterwards records normally.
    EXPECT_TRUE(start_microphone(rig.slot, rig.context()));
    EXPECT_TRUE(stop_recording(rig.slot));
}

TEST(SpeechCapture, IsRecordingAnswersAtOnceWhileAStartHoldsTheSlot) {
    Script script;
    script.hold_play = true;
    Rig rig(script);
    auto context = rig.context();
    std::thread starter([&] { EXPECT_TRUE(start_microphone(rig.slot, context)); });
    // Once play() has been called, the start is known to be in the middle of its work and can't
    // finish until release_play().
    ASSERT_TRUE(rig.audio->wait_play_called());
    EXPECT_FALSE(is_recording(rig.slot));  // the start still holds the slot: no recording yet
    rig.audio->release_play();
    starter.join();
    EXPECT_TRUE(is_recording(rig.slot));
    EXPECT_TRUE(stop_recording(rig.slot));
}

TEST(SpeechCapture, AStreamErrorIsLoggedAndTheRecordingGoesOn) {
    std::mutex mutex;
    std::vector<std::string> records;
    // The sink refers to the local mutex and records, so it must not stay installed after they are
    // gone. The lock is needed because the capture side may log from another thread.
    log::set_sink([&](log::Level level, std::string_view target, std::string_view message) {
        std::lock_guard lock(mutex);
        records.push_back(fmt::format("{} {} {}", log::level_name(level), target, message));
    });
    Rig rig(Script{});
    ASSERT_TRUE(start_microphone(rig.slot, rig.context()));
    ASSERT_TRUE(rig.clock->wait_for_waits(1));
    rig.audio->deliver<float>({0.5f});
    rig.audio->report_error("The device is no longer available.");
    // Two periods are run: the first reports the 0.5 delivered before the error, the second a zero
    // level, which shows that the thread still ticks after the error.
    rig.clock->advance(100ms);
    ASSERT_TRUE(rig.clock->wait_for_waits(2));
    rig.clock->advance(100ms);
    ASSERT_TRUE(rig.clock->wait_for_waits(3));
    auto samples = stop_recording(rig.slot);
    log::set_sink(nullptr);
    ASSERT_TRUE(samples);
    EXPECT_EQ(*samples, std::vector<float>{0.5f});
    const auto levels = rig.levels.all();
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[1].level, 0.0f);
    std::lock_guard lock(mutex);
    // The whole list is compared, so the error must be logged exactly once and nothing else may
    // reach the sink during the recording.
    EXPECT_EQ(records, std::vector<std::string>{"WARN velmoran_lib::speech microphone: The device is no longer available."});
}

TEST(SpeechCapture, ACaptureThreadThatDiedIsReportedAtStopAndTheSlotEmptied) {
    Rig rig(Script{});
    // Built by hand instead of with rig.context(), because the emit callback has to throw. It runs
    // on the capture thread at the first period and ends that thread.
    CaptureContext context{rig.audio, [](const SpeechLevel&) { throw std::runtime_error("emit broke"); },
                           rig.clock};
    ASSERT_TRUE(start_microphone(rig.slot, context));
    ASSERT_TRUE(rig.clock->wait_for_waits(1));
    rig.clock->advance(100ms);
    ASSERT_TRUE(rig.audio->wait_released());  // the thread is gone, its stream with it
    EXPECT_TRUE(start_microphone(rig.slot, context));  // the slot is still taken: nothing new starts
    EXPECT_EQ(rig.audio->streams_built(), 1);
    // The first stop reports the death and empties the slot, so the second finds no recording at
    // all.
    EXPECT_EQ(stop_recording(rig.slot).error().message, "The recording stopped unexpectedly.");
    EXPECT_EQ(stop_recording(rig.slot).error().message, "Not recording.");
}

// No samples is a success with an empty result, not an error, even where a stereo mix and a change
// of rate would apply.
TEST(SpeechCapture, ADeviceThatDeliversNothingGivesAnEmptyRecording) {
    Script script;
    script.config = {48'000, 2, SampleFormat::I16};
    Rig rig(script);
    ASSERT_TRUE(start_microphone(rig.slot, rig.context()));
    auto samples = stop_recording(rig.slot);
    ASSERT_TRUE(samples);
    EXPECT_TRUE(samples->empty());
}

}  // namespace
}  // namespace velmoran::speech::test
