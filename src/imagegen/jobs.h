// jobs.h: picture and video jobs on the running image server. A job is submitted with one POST, then
// followed by a status request every poll until the engine says it has ended; each step it reports is
// passed on to the frontend as a progress message with the engine's preview. A picture is cut to the
// size asked for and stored; a video is written as the engine made it.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "framework/channel.h"
#include "framework/runtime.h"
#include "imagegen/engine.h"
#include "json/record.h"
#include "json/value.h"

namespace velmoran::imagegen {

struct GenerateRequest {
    std::string prompt;
    std::string negative_prompt;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t steps = 0;
    float cfg_scale = 0;
    std::optional<std::string> sample_method;
    std::optional<std::uint32_t> seed;
};

// The settings of a video's high-noise pass.
struct HighNoise {
    std::uint32_t steps = 0;
    float cfg_scale = 0;
};

struct VideoRequest {
    std::string prompt;
    std::string negative_prompt;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frames = 0;
    std::uint32_t fps = 0;
    std::uint32_t steps = 0;
    float cfg_scale = 0;
    std::optional<float> flow_shift;
    std::optional<std::string> sample_method;
    std::optional<HighNoise> high_noise;
    std::optional<std::string> from_picture;  // a stored picture's id to start from
    std::optional<std::uint32_t> seed;
};

struct ImageResult {
    std::string id;
    std::uint32_t width = 0;  // of the stored picture
    std::uint32_t height = 0;
    std::uint32_t seed = 0;
};

struct VideoResult {
    std::string id;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frames = 0;
    std::uint32_t fps = 0;
    std::uint32_t seed = 0;
};

struct GenerationProgress {
    std::uint32_t step = 0;  // over all passes, at most total_steps
    std::uint32_t total_steps = 0;
    std::optional<std::string> preview;  // a data address of the engine's preview
};

inline constexpr std::string_view kNotRunning = "The image engine isn't running";
inline constexpr std::string_view kStopped = "Image generation was stopped.";

// "default" for none; else 1 to 32 bytes of ASCII letters, digits, "+" and "_", or "invalid request".
Result<std::string> validate_sample_method(const std::optional<std::string>& method);

// The given seed, or a random one from 0 to 2^31 - 1.
std::uint32_t choose_seed(std::optional<std::uint32_t> seed);

// The running server's port; the lock is held for the copy alone.
boost::asio::awaitable<Result<std::uint16_t>> image_server_port(ImageEngine& engine);

// The sentence for a request to the server that could not complete: a stopped server, one that did not
// answer, or one whose process has ended (explained from its last lines; its record is dropped).
boost::asio::awaitable<std::string> explain_request_failure(ImageEngine& engine, framework::Runtime& threads,
                                                            std::string failure);

// Submits `body` to the job route `op` and follows the job to its end: the engine's result (null when it
// gave none), or one sentence that begins with `subject` when the engine gave up on the job.
boost::asio::awaitable<Result<json::Value>> run_job(ImageEngine& engine, framework::Runtime& threads,
                                                    std::uint16_t port, std::string_view op,
                                                    std::string_view subject, json::Value body,
                                                    const framework::Channel& on_progress,
                                                    std::uint32_t total_steps);

boost::asio::awaitable<Result<ImageResult>> generate_image(ImageEngine& engine, framework::Runtime& threads,
                                                           GenerateRequest request,
                                                           const framework::Channel& on_progress);
boost::asio::awaitable<Result<VideoResult>> generate_video(ImageEngine& engine, framework::Runtime& threads,
                                                           VideoRequest request,
                                                           const framework::Channel& on_progress);

}  // namespace velmoran::imagegen

template <>
struct velmoran::json::Describe<velmoran::imagegen::GenerateRequest> {
    using T = velmoran::imagegen::GenerateRequest;
    static constexpr auto record = json::record<T>(
        "GenerateRequest", json::field("prompt", &T::prompt), json::defaulted("negativePrompt", &T::negative_prompt),
        json::field("width", &T::width), json::field("height", &T::height), json::field("steps", &T::steps),
        json::field("cfgScale", &T::cfg_scale), json::defaulted("sampleMethod", &T::sample_method),
        json::optional("seed", &T::seed));
};

template <>
struct velmoran::json::Describe<velmoran::imagegen::HighNoise> {
    using T = velmoran::imagegen::HighNoise;
    static constexpr auto record =
        json::record<T>("HighNoise", json::field("steps", &T::steps), json::field("cfgScale", &T::cfg_scale));
};

template <>
struct velmoran::json::Describe<velmoran::imagegen::VideoRequest> {
    using T = velmoran::imagegen::VideoRequest;
    static constexpr auto record = json::record<T>(
        "VideoRequest", json::field("prompt", &T::prompt), json::defaulted("negativePrompt", &T::negative_prompt),
        json::field("width", &T::width), json::field("height", &T::height), json::field("frames", &T::frames),
        json::field("fps", &T::fps), json::field("steps", &T::steps), json::field("cfgScale", &T::cfg_scale),
        json::defaulted("flowShift", &T::flow_shift), json::defaulted("sampleMethod", &T::sample_method),
        json::defaulted("highNoise", &T::high_noise), json::defaulted("fromPicture", &T::from_picture),
        json::optional("seed", &T::seed));
};

template <>
struct velmoran::json::Describe<velmoran::imagegen::ImageResult> {
    using T = velmoran::imagegen::ImageResult;
    static constexpr auto record =
        json::record<T>("ImageResult", json::field("id", &T::id), json::field("width", &T::width),
                        json::field("height", &T::height), json::field("seed", &T::seed));
};

template <>
struct velmoran::json::Describe<velmoran::imagegen::VideoResult> {
    using T = velmoran::imagegen::VideoResult;
    static constexpr auto record = json::record<T>(
        "VideoResult", json::field("id", &T::id), json::field("width", &T::width), json::field("height", &T::height),
        json::field("frames", &T::frames), json::field("fps", &T::fps), json::field("seed", &T::seed));
};

template <>
struct velmoran::json::Describe<velmoran::imagegen::GenerationProgress> {
    using T = velmoran::imagegen::GenerationProgress;
    static constexpr auto record =
        json::record<T>("GenerationProgress", json::field("step", &T::step),
                        json::field("totalSteps", &T::total_steps), json::field("preview", &T::preview));
};
