/*
 * Records the default microphone into memory and turns the result into mono floats at the target
 * rate. start_microphone() runs capture_loop() on a new thread and waits for its answer to the
 * hand-shake; after that on_samples() fills a shared SampleSink while the loop turns its peak into
 * level events. stop_recording() takes the Recorder out of the slot, sends the stop, joins the
 * thread and passes the samples through mix_to_mono() and to_16k(). An exception on the capture
 * thread travels to the stopper through the result future.
 */
#include "speech/capture.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "log/log.h"

namespace velmoran::speech {

namespace {

constexpr std::string_view kLogTarget = "velmoran_lib::speech";
// Start and stop answer this only for a poisoned slot; when another thread merely holds the slot,
// they wait for the lock instead.
constexpr std::string_view kBusy = "busy";
constexpr std::string_view kNoMicrophone = "No microphone found. Connect one or check the sound settings.";
constexpr std::string_view kDidNotStart = "The microphone didn't start (is another app using it?).";

class SystemLevelClock final : public LevelClock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    bool wait_for_stop(const std::shared_ptr<StopSignal>& stop, std::chrono::milliseconds span) override {
        return stop->wait_until(std::chrono::steady_clock::now() + span);
    }
};

// Full scale is 1: integers are turned into 32-bit floats first, and scaled in 32-bit floats.
inline float to_float(float v) { return v; }
inline float to_float(std::int32_t v) { return static_cast<float>(v) * 0x1p-31f; }
inline float to_float(std::int16_t v) { return static_cast<float>(v) * 0x1p-15f; }
// Unsigned samples rest at 32768, so that is taken off first: 0 gives -1, 32768 gives 0 and 49152
// gives 0.5.
inline float to_float(std::uint16_t v) { return (static_cast<float>(v) - 32768.0f) * 0x1p-15f; }

std::string cannot_use(std::string_view description) {
    return fmt::format(
        "The microphone can't be used ({}). Check that it's connected and turned on in the system's sound "
        "settings.",
        description);
}

bool supported(SampleFormat format) {
    return format == SampleFormat::I16 || format == SampleFormat::I32 || format == SampleFormat::U16 ||
           format == SampleFormat::F32;
}

}  // namespace

std::string_view format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I24: return "I24";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U24: return "U24";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
        case SampleFormat::DsdU8: return "DsdU8";
        case SampleFormat::DsdU16: return "DsdU16";
        case SampleFormat::DsdU32: return "DsdU32";
    }
    return "unknown";
}

void StopSignal::send() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

bool StopSignal::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

bool StopSignal::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // The flag is checked before sleeping and after each wake, so a stop sent earlier returns at
    // once, and a nudge or a spurious wake goes back to waiting. At the deadline the flag itself
    // is the answer.
    return changed_.wait_until(lock, deadline, [this] { return stopped_; });
}

// Taking and dropping the mutex first waits out a waiter that is between its check and its sleep,
// so the notification can't fall into that gap.
void StopSignal::nudge() {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

std::shared_ptr<LevelClock> system_level_clock() {
    static const auto clock = std::make_shared<SystemLevelClock>();
    return clock;
}

// The factors are widened to 64 bits before multiplying, so even the largest rate and channel
// count fit. At 48,000 Hz stereo the cap is 28,800,000 single samples, while the 1,440,000
// reserved ones are full after 15 seconds.
SampleSink::SampleSink(std::uint32_t rate, std::uint16_t channels)
    : cap(std::uint64_t{rate} * std::uint64_t{channels} * kCapSeconds) {
    buffer.reserve(static_cast<std::size_t>(std::uint64_t{rate} * kReservedSeconds));
}

void on_samples(SampleSink& sink, const SampleBlock& block) {
    // Runs on the sound system's real-time thread: two short locks, one pass, no allocation until the
    // buffer outgrows its reserved room.
    std::lock_guard buffer_lock(sink.buffer_mutex);
    std::lock_guard peak_lock(sink.peak_mutex);
    std::visit(
        [&sink](const auto& samples) {
            for (const auto value : samples) {
                const float x = to_float(value);
                // Past the cap samples are dropped, but the peak below is still raised, so level
                // events go on in a longer recording.
                if (sink.buffer.size() < sink.cap) sink.buffer.push_back(x);
                const float magnitude = std::fabs(x);
                if (magnitude > sink.peak) sink.peak = magnitude;  // a NaN never wins
            }
        },
        block);
}

void on_stream_error(std::string_view description) {
    log::warn(kLogTarget, "microphone: {}", description);
}

// Opens the device and answers the hand-shake, reports levels until the stop, then closes the
// stream and takes the buffer. An exception before the answer destroys the promise unset, which
// the starter sees as a future_error.
Result<Capture> capture_loop(std::promise<Result<void>> hand_shake, std::shared_ptr<StopSignal> stop,
                             const CaptureContext& context) {
    std::unique_ptr<InputStream> stream;
    std::shared_ptr<SampleSink> sink;
    InputConfig config;
    auto open = [&]() -> Result<void> {
        auto device = context.backend->default_input();
        if (!device) return fail(std::string(kNoMicrophone));
        auto read = device->default_config();
        if (!read) return fail(fmt::format("The microphone can't be used: {}", read.error().message));
        config = *read;
        if (!supported(config.format))
            return fail(fmt::format("The microphone's sound format ({}) isn't supported.", format_name(config.format)));
        sink = std::make_shared<SampleSink>(config.rate, config.channels);
        // The callback holds its own reference to the sink, so the buffer lives as long as the
        // stream can call it.
        auto built = device->build_stream(
            config, [held = sink](const SampleBlock& block) { on_samples(*held, block); },
            [](std::string_view description) { on_stream_error(description); });
        if (!built) return fail(cannot_use(built.error().message));
        stream = std::move(*built);
        if (auto played = stream->play(); !played) return fail(cannot_use(played.error().message));
        return {};
    };
    if (auto opened = open(); !opened) {
        stream.reset();
        try {
            hand_shake.set_value(fail(opened.error()));
        } catch (const std::future_error&) {
        }
        return fail(std::move(opened.error()));
    }
    try {
        hand_shake.set_value({});
    } catch (const std::future_error&) {
    }
    const auto started = context.clock->now();
    // With the system clock, a stop sent before the first wait, as after a start that timed out,
    // ends the loop without a single level event.
    while (!context.clock->wait_for_stop(stop, kLevelPeriod)) {
        float peak = 0;
        {
            std::lock_guard lock(sink->peak_mutex);
            // Reading and zeroing under one lock gives each event only the peak since the previous
            // one, and no block's peak is lost between the two.
            peak = std::exchange(sink->peak, 0.0f);
        }
        const auto since = context.clock->now() - started;
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
        const SpeechLevel level{std::min(peak, 1.0f), static_cast<float>(whole.count()) +
                                                          static_cast<float>(nanos.count()) / 1e9f};
        if (context.emit) context.emit(level);
    }
    stream.reset();  // no callback runs after this
    Capture capture{{}, config.rate, config.channels};
    {
        std::lock_guard lock(sink->buffer_mutex);
        capture.samples = std::move(sink->buffer);
        sink->buffer = {};
    }
    return capture;
}

std::optional<RecorderSlot::Locked> RecorderSlot::lock() {
    std::unique_lock held(mutex_);
    if (poisoned_) return std::nullopt;
    // The moved-from Locked has a null owner, so only the one handed to the caller can poison the
    // slot, and the mutex stays held until that one goes.
    return Locked(this, std::move(held));
}

std::optional<RecorderSlot::Locked> RecorderSlot::try_lock() {
    std::unique_lock held(mutex_, std::try_to_lock);
    // Ownership is tested first because poisoned_ may be read only with the mutex held.
    if (!held.owns_lock() || poisoned_) return std::nullopt;
    return Locked(this, std::move(held));
}

// A moved-from Recorder has no stop signal and no joinable thread, so both steps are skipped.
// After stop_recording() has joined, only a harmless second send is left.
Recorder::~Recorder() {
    // A recording still running when its state goes (the app ends) is stopped and waited for: its
    // thread reaches the app to report levels.
    if (stop) stop->send();
    if (thread.joinable()) thread.join();
}

Result<void> start_microphone(RecorderSlot& slot, const CaptureContext& context, StartOptions options) {
    auto locked = slot.lock();
    if (!locked) return fail(std::string(kBusy));
    if ((*locked)->has_value()) return {};
    auto stop = std::make_shared<StopSignal>();
    std::promise<Result<void>> hand_shake;
    auto answered = hand_shake.get_future();
    std::promise<Result<Capture>> outcome;
    auto result = outcome.get_future();
    std::thread thread;
    try {
        thread = std::thread([hand_shake = std::move(hand_shake), outcome = std::move(outcome), stop,
                              context]() mutable {
            try {
                outcome.set_value(capture_loop(std::move(hand_shake), std::move(stop), context));
            } catch (...) {
                // Kept for stop_recording(), whose get() rethrows it; if it left the thread
                // function it would end the program.
                outcome.set_exception(std::current_exception());
            }
        });
    } catch (const std::system_error& e) {
        return fail(fmt::format("The microphone can't be used: {}", e.what()));
    }
    auto give_up = [&](std::string text) -> Result<void> {
        // The thread ends by itself: its hand-shake goes nowhere and its stop channel is closed.
        stop->send();
        thread.detach();
        return fail(std::move(text));
    };
    if (answered.wait_for(options.wait) != std::future_status::ready) return give_up(std::string(kDidNotStart));
    Result<void> opened;
    try {
        opened = answered.get();
    } catch (const std::future_error&) {
        return give_up(std::string(kDidNotStart));  // the thread ended without a word
    }
    if (!opened) return give_up(std::move(opened.error().message));
    Recorder recorder;
    recorder.stop = std::move(stop);
    recorder.thread = std::move(thread);
    recorder.result = std::move(result);
    (*locked)->emplace(std::move(recorder));
    return {};
}

Result<std::vector<float>> stop_recording(RecorderSlot& slot) {
    std::optional<Recorder> taken;
    {
        auto locked = slot.lock();
        if (!locked) return fail(std::string(kBusy));
        // Emptying the slot under the lock means that of two simultaneous stops one gets the
        // recording and the other answers that nothing is recording.
        taken = std::exchange(**locked, std::nullopt);
    }
    if (!taken) return fail("Not recording.");
    taken->stop->send();
    taken->thread.join();
    Result<Capture> ended = fail(std::string());
    try {
        ended = taken->result.get();
    } catch (...) {
        return fail("The recording stopped unexpectedly.");
    }
    if (!ended) return fail(std::move(ended.error()));
    auto mono = mix_to_mono(ended->samples, std::max<std::size_t>(ended->channels, 1));
    if (ended->rate == kTargetRate || mono.empty()) return mono;
    return to_16k(std::move(mono), ended->rate);
}

bool is_recording(RecorderSlot& slot) {
    auto locked = slot.try_lock();
    return locked && (*locked)->has_value();
}

// Each frame becomes the mean of its channels. An incomplete last frame is divided by the samples
// it has: with two channels, 0.2, 0.4, 0.6 gives 0.3 and 0.6.
std::vector<float> mix_to_mono(std::span<const float> samples, std::size_t channels) {
    if (channels <= 1) return {samples.begin(), samples.end()};
    std::vector<float> mono;
    mono.reserve((samples.size() + channels - 1) / channels);
    for (std::size_t at = 0; at < samples.size(); at += channels) {
        const std::size_t count = std::min(channels, samples.size() - at);
        float sum = 0;
        for (std::size_t c = 0; c < count; ++c) sum += samples[at + c];
        mono.push_back(sum / static_cast<float>(count));
    }
    return mono;
}

// Output k lies at position k * ratio in the input, between two neighbours weighted by the
// fraction. With 0, 10, 20 and a ratio of 1.5, output 1 sits halfway between 10 and 20 and gives
// 15. The last sample has no right neighbour and is held.
std::vector<float> resample_linear(std::span<const float> y, double ratio, std::size_t length) {
    std::vector<float> out;
    if (y.empty()) return out;
    out.reserve(length);
    const std::size_t n = y.size();
    for (std::size_t k = 0; k < length; ++k) {
        const double p = static_cast<double>(k) * ratio;
        // Positions stay below n for every k < n / ratio; the bound only keeps a stray one in range.
        const std::size_t i = std::min(static_cast<std::size_t>(p), n - 1);
        const float a = y[i];
        const float b = i + 1 < n ? y[i + 1] : a;
        const auto f = static_cast<float>(p - static_cast<double>(i));
        out.push_back((b - a) * f + a);
    }
    return out;
}

std::vector<float> to_16k(std::vector<float> x, std::uint32_t rate) {
    if (rate == kTargetRate || x.empty() || rate == 0) return x;
    const double ratio = static_cast<double>(rate) / static_cast<double>(kTargetRate);
    // The smoothing width is the whole part of the ratio: 48,000 Hz gives 3, and 44,100 Hz
    // (2.75625) gives 2. Below 32,000 Hz it is 1, which skips the smoothing.
    const auto width = std::max<std::size_t>(static_cast<std::size_t>(std::floor(ratio)), 1);
    const std::size_t n = x.size();
    std::vector<float> y;
    if (width >= 2) {
        // A running mean over the last width samples damps high frequencies that would fold back
        // at the lower rate. It starts with the samples there are: 3, 6, 9, 12 at width 3 gives 3,
        // 4.5, 6, 9. The output is separate because x[i - width] must still be unsmoothed when it
        // is subtracted.
        y.resize(n);
        float sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            sum += x[i];
            if (i >= width) sum -= x[i - width];
            y[i] = sum / static_cast<float>(std::min(width, i + 1));
        }
    } else {
        y = std::move(x);
    }
    const double exact = static_cast<double>(n) / ratio;
    // Truncated so that positions stay inside the input: 1,000 samples at 48,000 Hz give 333, the
    // last one at position 996. Converting a double of 2^64 or more would be undefined, hence the
    // bound.
    const std::size_t m = exact >= 0x1p64 ? std::numeric_limits<std::size_t>::max()
                                          : static_cast<std::size_t>(exact);
    return resample_linear(y, ratio, m);
}

}  // namespace velmoran::speech
