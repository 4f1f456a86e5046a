// speech.h (speech): dictation's state for the whole run, the choice between the built-in and the
// larger model file, and the status the frontend polls.
#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "json/record.h"
#include "speech/audio.h"
#include "speech/capture.h"
#include "speech/transcribe.h"

namespace velmoran::speech {

inline constexpr std::string_view kBetterModelFolder = "whisper-large-v3-turbo";
inline constexpr std::string_view kBetterModelFile = "ggml-large-v3-turbo-q5_0.bin";

enum class SpeechModel { Better, BuiltIn };

struct SpeechStatus {
    bool model_ready = false;
    std::optional<SpeechModel> using_model;
    bool better = false;
    bool recording = false;
};

// The managed state `speech`.
struct SpeechState {
    explicit SpeechState(std::filesystem::path builtin, std::shared_ptr<AudioBackend> audio);

    std::filesystem::path builtin_model;  // empty: no built-in model
    RecorderSlot recorder;
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ModelCache> loaded_model = std::make_shared<ModelCache>();

    // How recordings are made: the sound system, the level clock, the hand-shake's wait.
    std::shared_ptr<AudioBackend> audio;
    std::shared_ptr<LevelClock> level_clock = system_level_clock();
    StartOptions start;
    // Tests hold a transcription here, on its blocking thread, before it starts.
    std::function<void()> before_transcribe;
};

// The larger model's file in the models folder.
std::filesystem::path better_model_path(const std::filesystem::path& models);
// The model file to use now: the larger one wins; each call looks at the disk afresh.
std::optional<std::pair<std::filesystem::path, SpeechModel>> pick_model(const SpeechState& state,
                                                                       const std::filesystem::path& models);
SpeechStatus status(const std::filesystem::path& models, SpeechState& state);
bool is_recording(SpeechState& state);

// The `using` member: "better", "builtIn" or null.
json::Value speech_model_to_json(std::optional<SpeechModel> model);

}  // namespace velmoran::speech

template <>
struct velmoran::json::Describe<velmoran::speech::SpeechModel> {
    static constexpr auto enumeration = json::enumeration<velmoran::speech::SpeechModel>(
        "SpeechModel", json::unit("better", velmoran::speech::SpeechModel::Better),
        json::unit("builtIn", velmoran::speech::SpeechModel::BuiltIn));
};

template <>
struct velmoran::json::Describe<velmoran::speech::SpeechStatus> {
    using T = velmoran::speech::SpeechStatus;
    static constexpr auto record =
        json::record<T>("SpeechStatus", json::field("modelReady", &T::model_ready),
                        json::optional("using", &T::using_model), json::field("better", &T::better),
                        json::field("recording", &T::recording));
};

template <>
struct velmoran::json::Describe<velmoran::speech::SpeechLevel> {
    using T = velmoran::speech::SpeechLevel;
    static constexpr auto record =
        json::record<T>("SpeechLevel", json::field("level", &T::level), json::field("seconds", &T::seconds));
};
