// scripted_audio.h: a sound system the test drives: any input configuration or failure, blocks of
// samples delivered when the test says, stream errors, a start that never answers; and a level clock
// that moves only when the test advances it.
#pragma once
#include <span>
#include <functional>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "speech/audio.h"
#include "speech/capture.h"

namespace velmoran::speech::test {

// Backs the code under test with one shared ScriptedAudio: its devices and streams hold a
// reference to it and keep their callbacks, flags and counts there under one mutex. The code under
// test asks for a device, builds a stream and plays it, while the test waits for those steps and
// then pushes blocks or errors through the stored callbacks. ManualLevelClock does the same for
// time, pairing a count of waits with advance(). The ScriptedAudio must outlive the devices and
// streams made from it.
inline constexpr auto kLimit = std::chrono::seconds(20);

struct Script {
    bool no_device = false;
    std::optional<std::string> config_error;
    InputConfig config{16'000, 1, SampleFormat::F32};
    std::optional<std::string> build_error;
    std::optional<std::string> play_error;
    bool hold_play = false;  // play() waits until release_play()
};

class ScriptedAudio final : public AudioBackend {
public:
    explicit ScriptedAudio(Script script) : script_(std::move(script)) {}

    std::unique_ptr<InputDevice> default_input() override;

    // Delivers one block on the calling thread, as the sound system's thread would.
    template <class T>
    void deliver(std::vector<T> samples) {
        // The callback runs with mutex_ held, so it must not call back into this object or destroy
        // the stream. The span covers a local vector, so the samples last only for the call.
        std::lock_guard lock(mutex_);
        if (data_) data_(std::span<const T>(samples));
    }
    void report_error(std::string_view description) {
        std::lock_guard lock(mutex_);
        if (error_) error_(description);
    }
    void release_play() {
        std::lock_guard lock(mutex_);
        // Stays set, so later play() calls no longer wait either.
        play_released_ = true;
        changed_.notify_all();
    }
    // Waits until a stream plays, or until the last stream was released.
    bool wait_playing() { return wait([this] { return playing_; }); }
    // data_ is set from build time, so a stream that is built but not yet playing still counts as
    // unreleased.
    bool wait_released() { return wait([this] { return released_ > 0 && !playing_ && !data_; }); }
    bool wait_play_called() { return wait([this] { return play_called_; }); }
    int streams_built() {
        std::lock_guard lock(mutex_);
        return built_;
    }

private:
    friend class ScriptedDevice;
    friend class ScriptedStream;
    template <class P>
    bool wait(P ready) {
        std::unique_lock lock(mutex_);
        // Gives false once kLimit has passed, so a test fails instead of hanging.
        return changed_.wait_for(lock, kLimit, ready);
    }

    Script script_;
    std::mutex mutex_;
    std::condition_variable changed_;
    DataCallback data_;
    ErrorCallback error_;
    bool playing_ = false;
    bool play_called_ = false;
    bool play_released_ = false;
    int built_ = 0;
    int released_ = 0;
};

class ScriptedStream final : public InputStream {
public:
    explicit ScriptedStream(ScriptedAudio& audio) : audio_(audio) {}
    ~ScriptedStream() override {
        // Clearing the callbacks under the mutex waits out a deliver() in progress; after this,
        // blocks and errors are dropped silently.
        std::lock_guard lock(audio_.mutex_);
        audio_.data_ = nullptr;
        audio_.error_ = nullptr;
        audio_.playing_ = false;
        ++audio_.released_;
        audio_.changed_.notify_all();
    }
    Result<void> play() override {
        std::unique_lock lock(audio_.mutex_);
        // Set before the hold, so wait_play_called() returns while play() is still blocked.
        audio_.play_called_ = true;
        audio_.changed_.notify_all();
        // This wait has no time limit: a test that sets hold_play must call release_play(). The
        // scripted error comes after it, so a held start can also fail.
        if (audio_.script_.hold_play) audio_.changed_.wait(lock, [this] { return audio_.play_released_; });
        if (audio_.script_.play_error) return fail(*audio_.script_.play_error);
        audio_.playing_ = true;
        audio_.changed_.notify_all();
        return {};
    }

private:
    ScriptedAudio& audio_;
};

class ScriptedDevice final : public InputDevice {
public:
    explicit ScriptedDevice(ScriptedAudio& audio) : audio_(audio) {}
    Result<InputConfig> default_config() override {
        if (audio_.script_.config_error) return fail(*audio_.script_.config_error);
        return audio_.script_.config;
    }
    Result<std::unique_ptr<InputStream>> build_stream(const InputConfig&, DataCallback data,
                                                      ErrorCallback error) override {
        if (audio_.script_.build_error) return fail(*audio_.script_.build_error);
        std::lock_guard lock(audio_.mutex_);
        // There is one slot for callbacks, filled before play(); a second stream would replace the
        // first one's, and destroying either clears them.
        audio_.data_ = std::move(data);
        audio_.error_ = std::move(error);
        ++audio_.built_;
        return std::unique_ptr<InputStream>(std::make_unique<ScriptedStream>(audio_));
    }

private:
    ScriptedAudio& audio_;
};

inline std::unique_ptr<InputDevice> ScriptedAudio::default_input() {
    if (script_.no_device) return nullptr;
    return std::make_unique<ScriptedDevice>(*this);
}

// Time stands still until advance(); each advance by the level period lets the loop emit once.
class ManualLevelClock final : public LevelClock {
public:
    std::chrono::steady_clock::time_point now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    bool wait_for_stop(const std::shared_ptr<StopSignal>& stop, std::chrono::milliseconds span) override {
        std::chrono::steady_clock::time_point deadline;
        {
            std::lock_guard lock(mutex_);
            // Taking the deadline and counting the wait under one lock means an advance() made
            // after wait_for_waits() returns always counts towards this deadline.
            deadline = now_ + span;
            waiting_ = stop;
            ++waits_;
            changed_.notify_all();
        }
        std::unique_lock held(stop->mutex());
        // With a 50 ms span, advancing 30 ms wakes the loop but it waits on; 20 ms more ends the
        // wait with false. The predicate takes mutex_ while holding the stop's mutex, so never
        // take them in the opposite order.
        stop->changed().wait(held, [&] { return stop->stopped_held() || now() >= deadline; });
        return stop->stopped_held();
    }
    void advance(std::chrono::milliseconds span) {
        std::shared_ptr<StopSignal> stop;
        {
            std::lock_guard lock(mutex_);
            now_ += span;
            stop = waiting_.lock();
        }
        // Nudged after mutex_ is released, since the woken waiter needs it in now().
        if (stop) stop->nudge();
    }
    // Waits until the loop has begun its `count`-th wait.
    bool wait_for_waits(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kLimit, [&] { return waits_ >= count; });
    }
    int waits() {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::chrono::steady_clock::time_point now_{};
    // Holds only the latest waiter's signal, and weakly, so the clock doesn't keep it alive.
    std::weak_ptr<StopSignal> waiting_;
    int waits_ = 0;
};

}  // namespace velmoran::speech::test
