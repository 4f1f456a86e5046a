// speech.h (commands): dictation's four commands, and the setup step that creates their `speech` state.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "commands/command.h"
#include "runtime/model_folders.h"
#include "speech/speech.h"

namespace velmoran::commands::speech {

using velmoran::speech::SpeechState;

// Creates the `speech` state with the built-in model's file (empty: none) and the sound server.
void start_speech(framework::App& app, std::filesystem::path builtin_model);

boost::asio::awaitable<Result<void>> speech_start(framework::App& app, SpeechState& speech);
boost::asio::awaitable<Result<std::string>> speech_stop(framework::App& app, velmoran::models::ModelDirs& dirs,
                                                        SpeechState& speech);
void speech_cancel(SpeechState& speech);
velmoran::speech::SpeechStatus speech_status(velmoran::models::ModelDirs& dirs, SpeechState& speech);

inline constexpr std::array kSpeechCommands{
    task_command<"speech_start", &speech_start, "app", "speech">(),
    task_command<"speech_stop", &speech_stop, "app", "dirs", "speech">(),
    sync_command<"speech_cancel", &speech_cancel, "speech">(),
    sync_command<"speech_status", &speech_status, "dirs", "speech">(),
};

}  // namespace velmoran::commands::speech
