// pulse.h (speech): the microphone through the sound server's native protocol (PulseAudio, or
// PipeWire's server for it). The default source is the default input device and its own sample spec
// the default input configuration; a monitor source (what an output plays) is no microphone.
#pragma once
#include <memory>

#include "speech/audio.h"

namespace velmoran::speech {

std::shared_ptr<AudioBackend> pulse_backend();

}  // namespace velmoran::speech
