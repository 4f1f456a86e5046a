// Transcription with whisper.cpp on generated random-weight models: loading once, switching models,
// failures that keep the cached model, and whisper.cpp's own exception. What the models write is noise,
// so no test reads the words; runs are few and short (the models stop at their first chance).
#include <sched.h>

#include <gtest/gtest.h>

#include <whisper.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include "speech/scripted_audio.h"
#include "speech/speech.h"
#include "speech/transcribe.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

// whisper.cpp keeps the buffers of a model whose load failed half way (the truncated file below); the
// leak checker is told so, rather than failing the test for the library's own loss.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:whisper_model_load\n";
}

namespace velmoran::speech::test {
namespace {

namespace fs = std::filesystem;
const fs::path kModels = VELMORAN_SPEECH_MODELS;

// Counts whisper.cpp's model loads by its own log line.
std::atomic<int> g_loads{0};
void count_loads() {
    whisper_log_set(
        [](ggml_log_level, const char* text, void*) {
            if (text && std::strstr(text, "whisper_model_load: loading model")) ++g_loads;
        },
        nullptr);
}

// whisper.cpp's worker threads wait by spinning: on a machine shared with the rest of the suite, each
// run keeps to two processors (and so two decoding threads, as a two-core machine would give).
void keep_to_two_processors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &two);
            ++kept;
        }
    (void)sched_setaffinity(0, sizeof(two), &two);
}

std::vector<float> clip(std::size_t count) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = 0.3f * static_cast<float>((i * 7919) % 200) / 200.0f - 0.15f;
    return out;
}

TEST(SpeechTranscribe, LoadsOnceSwitchesModelsAndKeepsTheCachedOneOnFailure) {
    keep_to_two_processors();
    count_loads();
    ModelCache cache;
    const auto samples = clip(16'000);
    const int before = g_loads.load();
    auto first = transcribe(cache, kModels / "tiny.bin", samples);
    ASSERT_TRUE(first) << first.error().message;
    auto second = transcribe(cache, kModels / "tiny.bin", samples);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(g_loads.load() - before, 1);  // the second run loaded nothing

    std::weak_ptr<whisper_context> old;
    {
        auto held = cache.lock();
        ASSERT_TRUE(held && (**held).has_value());
        old = (**held)->second;
    }
    // A truncated file is no model; the cached context stays.
    velmoran::testing::TempDir dir;
    const auto truncated = dir.path() / "truncated.bin";
    {
        std::ifstream in(kModels / "tiny-other.bin", std::ios::binary);
        std::string bytes(1'000'000, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::ofstream(truncated, std::ios::binary) << bytes;
    }
    auto broken = transcribe(cache, truncated, samples);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "Couldn't load the speech model: Failed to create a new whisper context.");
    EXPECT_FALSE(old.expired());
    {
        auto held = cache.lock();
        EXPECT_EQ((**held)->first, kModels / "tiny.bin");
    }
    // Another model file replaces the cached context, which is then freed.
    auto other = transcribe(cache, kModels / "tiny-other.bin", samples);
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_TRUE(old.expired());
    EXPECT_EQ(g_loads.load() - before, 3);  // tiny, the truncated attempt, tiny-other
    route_whisper_log();
}

TEST(SpeechTranscribe, PathsWhisperCannotTakeAreRefusedBeforeLoading) {
    ModelCache cache;
    const auto samples = clip(4'000);
    auto bad = transcribe(cache, fs::path(std::string("/tmp/ab\xff" "c.bin")), samples);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message,
              "Couldn't load the speech model: Invalid UTF-8 detected in a string from Whisper. Index: 7.");
    auto nul = transcribe(cache, fs::path(std::string("/tmp/a\0b.bin", 12)), samples);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message,
              "Couldn't load the speech model: A null byte was detected in a user-provided string. Index: 6");
}

TEST(SpeechTranscribe, TheCommandTranscribesAndAnExceptionInWhisperIsAnswered) {
    keep_to_two_processors();
    velmoran::testing::TestApp app;
    auto* state = app.app().state<SpeechState>();
    auto audio = std::make_shared<ScriptedAudio>(Script{});
    state->audio = audio;
    state->builtin_model = kModels / "tiny.bin";
    auto record = [&] {
        EXPECT_EQ(app.invoke("speech_start"), "null");
        audio->deliver(clip(16'000));
        return app.invoke("speech_stop");
    };
    const auto text = record();
    ASSERT_EQ(text.front(), '"') << text;  // a string, whatever noise it holds
    // A vocabulary without the one-space token makes whisper.cpp throw from inside its decoder.
    state->builtin_model = kModels / "tiny-no-space.bin";
    EXPECT_EQ(record(), "rejected: Transcribing stopped unexpectedly.");
    EXPECT_FALSE(state->busy->load());
}

}  // namespace
}  // namespace velmoran::speech::test
