/*
 * Answers which speech model would be used and whether a recording is running. A status combines
 * the file that pick_model finds with the recorder slot of the shared state. A model counts as
 * ready when its file is present; the content is not read here.
 */
#include "speech/speech.h"

#include <system_error>

#include "json/writer.h"

namespace velmoran::speech {

namespace {

// The error_code overload keeps a failed lookup from throwing: a missing path, a folder and an
// empty path all give false.
bool regular_file(const std::filesystem::path& path) {
    std::error_code failed;
    return !path.empty() && std::filesystem::is_regular_file(path, failed);
}

}  // namespace

SpeechState::SpeechState(std::filesystem::path builtin, std::shared_ptr<AudioBackend> audio)
    : builtin_model(std::move(builtin)), audio(std::move(audio)) {
    route_whisper_log();
}

std::filesystem::path better_model_path(const std::filesystem::path& models) {
    return models / kBetterModelFolder / kBetterModelFile;
}

std::optional<std::pair<std::filesystem::path, SpeechModel>> pick_model(const SpeechState& state,
                                                                       const std::filesystem::path& models) {
    if (auto better = better_model_path(models); regular_file(better))
        return std::pair{std::move(better), SpeechModel::Better};
    if (regular_file(state.builtin_model)) return std::pair{state.builtin_model, SpeechModel::BuiltIn};
    return std::nullopt;
}

SpeechStatus status(const std::filesystem::path& models, SpeechState& state) {
    const auto picked = pick_model(state, models);
    SpeechStatus out;
    out.model_ready = picked.has_value();
    if (picked) out.using_model = picked->second;
    out.better = regular_file(better_model_path(models));
    out.recording = is_recording(state);
    return out;
}

bool is_recording(SpeechState& state) {
    return is_recording(state.recorder);
}

// The two words must stay the same as those in the header's enumeration for SpeechModel.
json::Value speech_model_to_json(std::optional<SpeechModel> model) {
    if (!model) return json::Value();
    return json::Value(std::string(*model == SpeechModel::Better ? "better" : "builtIn"));
}

}  // namespace velmoran::speech
