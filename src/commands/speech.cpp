#include "commands/speech.h"

#include <exception>
#include <utility>
#include <vector>

#include "commands/blocking.h"
#include "speech/pulse.h"

namespace velmoran::commands::speech {

namespace sp = velmoran::speech;

namespace {

// A recording this short (a quarter of a second) holds no words: it is answered without a model.
constexpr std::size_t kFewestSamples = 4000;

}  // namespace

void start_speech(framework::App& app, std::filesystem::path builtin_model) {
    app.manage(std::make_shared<SpeechState>(std::move(builtin_model), sp::pulse_backend()));
}

boost::asio::awaitable<Result<void>> speech_start(framework::App& app, SpeechState& speech) {
    sp::CaptureContext context{speech.audio, [&app](const sp::SpeechLevel& level) {
                                   (void)app.emit("speech-level", level);
                               },
                               speech.level_clock};
    // Opening the microphone waits up to the hand-shake's limit: a blocking job, not a worker's time.
    auto open = [&speech, &context]() { return sp::start_microphone(speech.recorder, context, speech.start); };
    auto pending = on_blocking_pool(app.runtime(), std::ref(open));
    CO_TRY_LET(started, co_await std::move(pending));
    co_return started;
}

boost::asio::awaitable<Result<std::string>> speech_stop(framework::App& app, velmoran::models::ModelDirs& dirs,
                                                        SpeechState& speech) {
    const std::filesystem::path models = dirs.app;
    // The join is short: the capture thread wakes on the stop at once.
    CO_TRY_LET(samples, sp::stop_recording(speech.recorder));
    if (samples.size() < kFewestSamples) co_return std::string();
    const auto picked = sp::pick_model(speech, models);
    if (!picked) co_return fail("The speech model isn't on this computer.");
    // One transcription at a time: a second stop meanwhile loses its recording rather than queueing
    // behind a long run.
    const std::shared_ptr<std::atomic<bool>> busy = speech.busy;
    if (busy->exchange(true)) co_return fail("Still writing down the last recording.");
    const std::shared_ptr<sp::ModelCache> cache = speech.loaded_model;
    const std::function<void()> hold = speech.before_transcribe;
    const std::filesystem::path& model = picked->first;
    auto run = [&cache, &model, &samples, &hold]() {
        if (hold) hold();
        return sp::transcribe(*cache, model, samples);
    };
    auto pending = on_blocking_pool(app.runtime(), std::ref(run));
    auto ended = co_await std::move(pending);
    busy->store(false);
    // A job that threw (whisper.cpp's own exceptions among them) is reported where it was caught.
    if (!ended) co_return fail("Transcribing stopped unexpectedly.");
    co_return std::move(*ended);
}

void speech_cancel(SpeechState& speech) {
    (void)sp::stop_recording(speech.recorder);
}

sp::SpeechStatus speech_status(velmoran::models::ModelDirs& dirs, SpeechState& speech) {
    return sp::status(dirs.app, speech);
}

}  // namespace velmoran::commands::speech
