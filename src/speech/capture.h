// capture.h (speech): one recording from the default microphone. A plain capture thread opens the
// device, keeps the stream playing and reports the level about every 100 ms; the sound system's
// thread hands blocks of samples to the data callback. At stop the recording comes back as 16 kHz
// mono 32-bit floats.
#pragma once
#include <chrono>
#include <condition_variable>
#include <exception>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "speech/audio.h"

namespace velmoran::speech {

inline constexpr std::uint32_t kTargetRate = 16'000;
// The recording keeps its first 300 seconds; room for 30 seconds of mono is reserved up front.
inline constexpr std::uint64_t kCapSeconds = 300;
inline constexpr std::uint64_t kReservedSeconds = 30;
inline constexpr auto kLevelPeriod = std::chrono::milliseconds(100);
inline constexpr auto kStartWait = std::chrono::seconds(10);

// The payload of "speech-level".
struct SpeechLevel {
    float level = 0;    // the peak absolute sample of the last interval, at most 1
    float seconds = 0;  // since the stream started playing
};
using EmitLevel = std::function<void(const SpeechLevel& level)>;

// The stop channel: the stopper sends once; dropping the sender closes it. Either ends the wait.
class StopSignal {
public:
    void send();
    // True once a stop was sent or the channel closed.
    bool stopped() const;

    // Waits until stopped or `deadline` passes; true when stopped.
    bool wait_until(std::chrono::steady_clock::time_point deadline);

    // For a clock of its own: wakes every waiter without stopping (the clock moved), and the flag as
    // read with mutex() held.
    void nudge();
    std::mutex& mutex() { return mutex_; }
    std::condition_variable& changed() { return changed_; }
    bool stopped_held() const { return stopped_; }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
};

// Where the capture loop reads the time and waits between level events; tests drive their own.
class LevelClock {
public:
    virtual ~LevelClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Waits up to `span` for the stop; true when the stop came.
    virtual bool wait_for_stop(const std::shared_ptr<StopSignal>& stop, std::chrono::milliseconds span) = 0;
};
std::shared_ptr<LevelClock> system_level_clock();

// What the capture thread returns: the samples as the device delivered them (interleaved, full scale 1).
struct Capture {
    std::vector<float> samples;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
};

// The buffer and peak shared by the data callback and the capture thread. The callback takes the
// buffer's lock, then the peak's; the thread never holds both.
struct SampleSink {
    SampleSink(std::uint32_t rate, std::uint16_t channels);

    std::mutex buffer_mutex;
    std::vector<float> buffer;
    std::mutex peak_mutex;
    float peak = 0;
    std::uint64_t cap = 0;  // rate x channels x 300 samples
};

// The data callback: converts one block to floats, keeps what fits under the cap, raises the peak.
void on_samples(SampleSink& sink, const SampleBlock& block);
// The error callback: a warning record, nothing else; the recording goes on.
void on_stream_error(std::string_view description);

// Everything a capture thread reaches, copied into it.
struct CaptureContext {
    std::shared_ptr<AudioBackend> backend;
    EmitLevel emit;
    std::shared_ptr<LevelClock> clock;
};

// The capture thread's body: opens the device, answers the hand-shake, loops until stopped.
Result<Capture> capture_loop(std::promise<Result<void>> hand_shake, std::shared_ptr<StopSignal> stop,
                             const CaptureContext& context);

// One running recording: dropping it closes the stop channel.
struct Recorder {
    Recorder() = default;
    Recorder(Recorder&&) = default;
    Recorder& operator=(Recorder&&) = default;
    ~Recorder();

    std::shared_ptr<StopSignal> stop;
    std::thread thread;
    std::future<Result<Capture>> result;
};

// The slot of the running recording: a mutex that is poisoned when an exception leaves while it is
// held (every later start and stop then answers "busy"), and that a status query may only try.
class RecorderSlot {
public:
    class Locked {
    public:
        Locked(Locked&& other) noexcept
            : lock_(std::move(other.lock_)), owner_(std::exchange(other.owner_, nullptr)),
              exceptions_(other.exceptions_) {}
        ~Locked() {
            if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        std::optional<Recorder>& operator*() { return owner_->recorder_; }
        std::optional<Recorder>* operator->() { return &owner_->recorder_; }

    private:
        friend class RecorderSlot;
        Locked(RecorderSlot* owner, std::unique_lock<std::mutex> lock)
            : lock_(std::move(lock)), owner_(owner), exceptions_(std::uncaught_exceptions()) {}
        std::unique_lock<std::mutex> lock_;
        RecorderSlot* owner_;
        int exceptions_;
    };

    // Nothing when poisoned.
    std::optional<Locked> lock();
    // Nothing also while another holds the slot.
    std::optional<Locked> try_lock();

private:
    std::mutex mutex_;
    bool poisoned_ = false;  // written and read with mutex_ held
    std::optional<Recorder> recorder_;
};

struct StartOptions {
    std::chrono::milliseconds wait = kStartWait;  // tests shorten the hand-shake's wait
};

// Starts a recording, or leaves a running one alone. The slot stays locked for the whole hand-shake.
Result<void> start_microphone(RecorderSlot& slot, const CaptureContext& context, StartOptions options = {});
// Ends the recording and answers it as 16 kHz mono; the slot is released before the thread is joined.
Result<std::vector<float>> stop_recording(RecorderSlot& slot);
// Whether a recording runs; false while another holds the slot (a start that is still opening has no
// recording yet) and once the slot is poisoned.
bool is_recording(RecorderSlot& slot);

std::vector<float> mix_to_mono(std::span<const float> samples, std::size_t channels);
std::vector<float> resample_linear(std::span<const float> samples, double ratio, std::size_t length);
// Smooths and interpolates mono samples at `rate` Hz to 16 kHz (unchanged at 16 kHz or when empty).
std::vector<float> to_16k(std::vector<float> mono, std::uint32_t rate);

}  // namespace velmoran::speech
