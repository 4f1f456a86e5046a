// transcribe.h (speech): one recording into text with a whisper model on the processor. The loaded
// model is kept between recordings; a recording with another model file replaces it.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/guarded.h"

struct whisper_context;

namespace velmoran::speech {

// The retained model: (the file it was loaded from, its context without a decoding state).
using LoadedModel = std::pair<std::filesystem::path, std::shared_ptr<whisper_context>>;
using ModelCache = Guarded<std::optional<LoadedModel>>;

// The cleaned transcript of 16 kHz mono samples, or the failure sentence. Holds the cache for the run.
Result<std::string> transcribe(ModelCache& cache, const std::filesystem::path& model,
                               std::span<const float> samples);

// Drops everything between brackets of either kind (one shared depth; an unclosed one drops the rest).
std::string remove_remarks(std::string_view text);
// Pieces between runs of Unicode White_Space, joined with one space.
std::string collapse_white_space(std::string_view text);
// Decoding threads for `reported` hardware threads available to the process (0: unknown).
int decoding_threads(unsigned reported);
// Sends whisper.cpp's own messages to the log at debug level instead of standard error. Once per process.
void route_whisper_log();
// Hardware threads in the process's affinity mask; 0 when the system cannot tell.
unsigned available_threads();

}  // namespace velmoran::speech
