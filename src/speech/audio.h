// audio.h (speech): what the recorder needs of the sound system: the default input device, its own
// input configuration, and one input stream that is built, played and released. The callbacks run on
// the sound system's thread. The app's backend talks to the sound server (pulse.h); tests script one.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace velmoran::speech {

enum class SampleFormat : std::uint8_t {
    I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32
};

// The format's name as the unsupported-format sentence shows it ("I16", "F64", "DsdU8", ...).
std::string_view format_name(SampleFormat format);

struct InputConfig {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
};

// One block of interleaved samples, in the stream's own sample type.
using SampleBlock = std::variant<std::span<const std::int16_t>, std::span<const std::int32_t>,
                                 std::span<const std::uint16_t>, std::span<const float>>;
using DataCallback = std::function<void(const SampleBlock& block)>;
using ErrorCallback = std::function<void(std::string_view description)>;

// A built input stream. Destroying it releases it: capture stops, and no callback runs once the
// destructor has returned.
class InputStream {
public:
    virtual ~InputStream() = default;
    // Starts capture; the failure is the sound system's one-line description.
    virtual Result<void> play() = 0;
};

class InputDevice {
public:
    virtual ~InputDevice() = default;
    // The device's own configuration (never one the sound system would convert to).
    virtual Result<InputConfig> default_config() = 0;
    // A stream of `config`'s channel count, rate and sample type (I16, I32, U16 or F32), with the
    // system's default buffer size; failures are one-line descriptions.
    virtual Result<std::unique_ptr<InputStream>> build_stream(const InputConfig& config, DataCallback data,
                                                              ErrorCallback error) = 0;
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    // The default input device; nullptr when the computer has none.
    virtual std::unique_ptr<InputDevice> default_input() = 0;
};

}  // namespace velmoran::speech
