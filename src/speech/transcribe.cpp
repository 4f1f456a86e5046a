/*
 * Turns recorded samples into clean text with whisper.cpp. transcribe takes the cache's lock,
 * loads the model if the held one came from another path, decodes, joins the segments and strips
 * remarks and spare white space. The context stays in the cache for the next call, while the
 * decoding state is made and freed within one call. Failures come back as sentences that begin
 * with the stage that failed, except for the bare "busy" when the lock is not given.
 */
#include "speech/transcribe.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <whisper.h>

#include "base/utf8.h"
#include "base/white_space.h"
#include "log/log.h"

namespace velmoran::speech {

namespace {

constexpr std::string_view kNoContext = "Failed to create a new whisper context.";
constexpr int kMaxDecodingThreads = 8;
constexpr int kThreadsWhenUnknown = 4;
// Working memory whisper.cpp sets aside for token alignment, which stays off.
constexpr std::size_t kAlignmentMemory = 128u * 1024u * 1024u;

whisper_context_params context_params() {
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    params.flash_attn = false;
    params.gpu_device = 0;
    params.dtw_token_timestamps = false;
    params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    params.dtw_n_top = -1;
    params.dtw_aheads = {0, nullptr};
    params.dtw_mem_size = kAlignmentMemory;
    return params;
}

// The thread count is worked out anew for each run, so a changed affinity mask counts from the
// next recording. With translate off, the text stays in the language whisper detects.
whisper_full_params decoding_params() {
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.n_threads = decoding_threads(available_threads());
    params.language = "auto";
    params.translate = false;
    params.no_context = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.suppress_blank = true;
    return params;
}

// The path as whisper.cpp takes it: UTF-8 text without a NUL.
Result<std::string> model_path_text(const std::filesystem::path& model) {
    const std::string& bytes = model.native();
    std::optional<std::size_t> invalid;
    utf8::each_character(bytes, [&invalid](std::int32_t c, std::size_t at, std::size_t) {
        if (c < 0 && !invalid) invalid = at;
    });
    if (invalid) return fail(fmt::format("Invalid UTF-8 detected in a string from Whisper. Index: {}.", *invalid));
    // whisper.cpp gets the path through c_str(), which would end at the NUL and name a different
    // file.
    if (const auto nul = bytes.find('\0'); nul != std::string::npos)
        return fail(fmt::format("A null byte was detected in a user-provided string. Index: {}", nul));
    return bytes;
}

// A code without its own sentence keeps its number, so -7 ends in "Error code: -7".
std::string run_failure(int code) {
    switch (code) {
        case -1: return "Failed to calculate the spectrogram for some reason.";
        case 7: return "Failed to run the encoder.";
        case 8: return "Failed to run the decoder.";
        default: return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}", code);
    }
}

struct StateFree {
    void operator()(whisper_state* state) const { whisper_free_state(state); }
};

}  // namespace

void route_whisper_log() {
    static std::once_flag routed;
    std::call_once(routed, [] {
        whisper_log_set(
            [](ggml_log_level, const char* text, void*) {
                // Trimming takes off the line break that whisper's messages usually end with.
                if (text) log::debug("velmoran_lib::speech", "whisper: {}", white_space::trim(text));
            },
            nullptr);
    });
}

unsigned available_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

// For example, 0 gives 4, 6 stays 6 and 16 gives 8.
int decoding_threads(unsigned reported) {
    if (reported == 0) return kThreadsWhenUnknown;
    return static_cast<int>(std::min<unsigned>(reported, kMaxDecodingThreads));
}

// Working byte by byte is sound in UTF-8, where the bytes of a longer character never equal a
// bracket. In "a (b [c) d] e" the depth goes 1, 2, 1, 0, which leaves "a", two spaces and "e". A
// closing bracket at depth 0 is ordinary text and is kept.
std::string remove_remarks(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    long depth = 0;
    for (const char c : text) {
        if (c == '(' || c == '[') {
            ++depth;
        } else if ((c == ')' || c == ']') && depth > 0) {
            --depth;
        } else if (depth == 0) {
            kept.push_back(c);
        }
    }
    return kept;
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    for (const auto piece : white_space::split(text)) {
        if (!out.empty()) out.push_back(' ');
        out.append(piece);
    }
    return out;
}

Result<std::string> transcribe(ModelCache& cache, const std::filesystem::path& model,
                               std::span<const float> samples) {
    auto locked = cache.lock();
    if (!locked) return fail("busy");
    std::optional<LoadedModel>& held = **locked;
    // The path alone decides: a file replaced under the same path is not loaded again while its
    // context is held.
    if (!held || held->first != model) {
        auto path = model_path_text(model);
        if (!path) return fail(path.error().wrapped("Couldn't load the speech model"));
        whisper_context* loaded = whisper_init_from_file_with_params_no_state(path->c_str(), context_params());
        if (!loaded) return fail(fmt::format("Couldn't load the speech model: {}", kNoContext));
        // The old context goes only now that the new one exists.
        held.emplace(model, std::shared_ptr<whisper_context>(loaded, whisper_free));
    }
    // Declared before the state, so that on every return the state is freed while its context
    // still exists.
    const std::shared_ptr<whisper_context> context = held->second;
    std::unique_ptr<whisper_state, StateFree> state(whisper_init_state(context.get()));
    if (!state) return fail(fmt::format("Couldn't start the speech model: {}", kNoContext));
    const whisper_full_params params = decoding_params();
    const int code = whisper_full_with_state(context.get(), state.get(), params, samples.data(),
                                             static_cast<int>(samples.size()));
    if (code != 0) return fail(fmt::format("Couldn't transcribe: {}", run_failure(code)));
    // Segments are joined before cleaning, so a remark opened in one segment and closed in a later
    // one is still removed.
    std::string joined;
    const int segments = whisper_full_n_segments_from_state(state.get());
    for (int i = 0; i < segments; ++i) {
        const char* text = whisper_full_get_segment_text_from_state(state.get(), i);
        if (!text) continue;
        const std::string_view piece(text);
        // A segment that is not valid UTF-8 is left out whole, and the others still make up the
        // transcript.
        if (!utf8::is_valid(piece)) continue;
        joined.append(piece);
    }
    // Remarks go first because cutting one leaves the spaces on both sides: "a (cough) b" becomes
    // "a b" only after the collapse.
    return collapse_white_space(remove_remarks(joined));
}

}  // namespace velmoran::speech
