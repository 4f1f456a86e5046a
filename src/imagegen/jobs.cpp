/*
 * Turns a picture or video request into a job on the local image server and stores what comes
 * back. generate_image and generate_video check the request, look up the server's port, build the
 * JSON body and hand it to run_job, which submits it and polls until the job ends. Each HTTP round
 * goes through exchange; when one can't complete, explain_request_failure looks at the server's
 * process to word the reason. The server record is state shared through the engine: it is read and
 * dropped here under server_lock, which is not held while a job runs. The finished base64 is
 * decoded, then stored as a picture or written as a .webm file.
 */
#include "imagegen/jobs.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/hex.h"
#include "base/os_error.h"
#include "base/white_space.h"
#include "base/whole_file.h"
#include "http/client.h"
#include "imagegen/png.h"
#include "json/reader.h"
#include "json/writer.h"
#include "runtime/failure.h"
#include "runtime/server.h"

namespace velmoran::imagegen {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kInvalidRequest = "invalid request";
constexpr std::string_view kNotAccepted = "The image engine didn't accept the request";
constexpr std::size_t kMaxMethodBytes = 32;
// A finished job's answer carries the whole picture or video.
constexpr std::size_t kMaxAnswerBytes = std::size_t{4} << 30;

// Compares with ASCII ranges, so neither the locale nor the signedness of char lets a byte above
// 127 pass.
bool method_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '_';
}

// The id becomes part of the poll address in run_job, so characters such as "/", "?" and "%" must
// not pass.
bool job_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// What went wrong with a request, in the words the job's sentences quote.
std::string describe(const http::Failure& failure) {
    // The flags go before the kind: a body that ran out of time reads as "took too long", not as
    // "broke off".
    if (failure.timed_out) return "the request took too long";
    if (failure.refused) return "the connection was refused";
    if (failure.connect_failure) return "could not connect";
    switch (failure.kind) {
        case http::FailureKind::Body:
            return "the answer broke off";
        case http::FailureKind::Decode:
            return "the answer could not be decoded";
        case http::FailureKind::Cancelled:
            return "the request was cancelled";
        default:
            return failure.after_head ? "the answer broke off" : "the connection was interrupted";
    }
}

// The body is read to its end but not whole: a request that never completed is the server's question.
bool body_failure(const http::Failure& failure) {
    // True only when the answer's head had arrived and its body then failed. A timeout is left out
    // even after the head, so that exchange still has the server's process looked at.
    return !failure.timed_out && failure.after_head &&
           (failure.kind == http::FailureKind::Body || failure.kind == http::FailureKind::Decode);
}

// Null when either level is missing, which string_at and count_at accept, so lookups can be
// chained without checks between them.
const json::Value* member(const json::Value& value, std::string_view a, std::string_view b) {
    const json::Value* outer = value.get(a);
    return outer ? outer->get(b) : nullptr;
}

const std::string* string_at(const json::Value* value) {
    return value && value->is_string() ? &value->as_string() : nullptr;
}

// Anything but an unsigned integer counts as absent, so each caller picks its own default with
// value_or.
std::optional<std::uint64_t> count_at(const json::Value* value) {
    if (value && value->is_u64()) return value->as_u64();
    return std::nullopt;
}

// One request to the server: its JSON answer, or the sentence of the failure.
asio::awaitable<Result<json::Value>> exchange(ImageEngine& engine, framework::Runtime& threads,
                                              http::Request request) {
    auto answer = co_await engine.http().fetch(std::move(request), {}, std::nullopt, kMaxAnswerBytes);
    if (!answer) {
        // The server had begun to answer, so its process is not examined; the description alone is
        // the failure.
        if (body_failure(answer.error())) co_return fail(describe(answer.error()));
        co_return fail(co_await explain_request_failure(engine, threads, describe(answer.error())));
    }
    auto parsed = json::parse(answer->body);
    if (!parsed) co_return fail("the image engine's answer isn't JSON: {}", parsed.error().message);
    co_return std::move(*parsed);
}

// What run_job remembers between two polls of one job. progress_step updates it; base, id and
// total_steps stay fixed once the job is accepted.
struct EngineJob {
    std::string base;
    std::string id;
    // Status, pass and step of the latest answer as one text; a different text counts as progress.
    std::string last_key;
    // When the job was accepted or last_key last changed; run_job measures a stall from here.
    std::chrono::steady_clock::time_point changed_at;
    // Starts at 1, the same value an answer without a pass gets, so such an answer doesn't look
    // like a change of pass.
    std::uint64_t last_pass = 1;
    std::uint32_t last_step = 0;
    // Sum of the last steps seen in the passes already left behind.
    std::uint64_t step_base = 0;  // wide, so that no sum of passes wraps
    std::uint32_t last_sent = 0;
    std::uint32_t total_steps = 0;
};

// Takes one status answer of a job that goes on: the stall clock, the passes, and a progress message
// when the step over all passes moved.
void progress_step(EngineJob& job, const json::Value& answer, std::string_view status,
                   std::chrono::steady_clock::time_point now, const framework::Channel& on_progress) {
    // Steps count from the start again in each pass, so they are added up. With 20 + 10 steps in
    // total, pass 1 ends with last_step 20; pass 2 at step 3 makes step_base 20 and reports 23 of
    // 30.
    const std::uint64_t pass = count_at(member(answer, "preview", "pass")).value_or(1);
    const auto step = static_cast<std::uint32_t>(count_at(member(answer, "preview", "step")).value_or(0));
    std::string key = fmt::format("{}/{}/{}", status, pass, step);
    // The status is part of the key, so a change of status alone also restarts the stall clock.
    if (key != job.last_key) {
        job.changed_at = now;
        job.last_key = std::move(key);
    }
    // Has to run before last_step is overwritten at the end, since it needs the last step of the
    // pass that is over.
    if (pass != job.last_pass) {
        job.step_base += job.last_step;
        job.last_pass = pass;
    }
    // The minimum is taken in 64 bits, before the cast, so an engine that reports more steps than
    // planned shows total_steps and not a wrapped number.
    const auto current =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(job.step_base + step, job.total_steps));
    // Polls can see the same step several times; it is sent once. Step 0, also the default for an
    // answer without a preview, sends nothing.
    if (step != 0 && current != job.last_sent) {
        job.last_sent = current;
        GenerationProgress message{current, job.total_steps, std::nullopt};
        if (const std::string* text = string_at(member(answer, "preview", "b64_json"))) {
            // The type is told from the first four base64 characters alone; text with any other
            // start is labelled PNG without a further look.
            const bool jpeg = text->starts_with("/9j/");
            std::string preview = jpeg ? "data:image/jpeg;base64," : "data:image/png;base64,";
            preview += *text;
            message.preview = std::move(preview);
        }
        (void)on_progress.send(message);  // a page that went away does not end the job
    }
    job.last_step = step;
}

// A prompt of white space only counts as empty.
bool prompt_blank(std::string_view prompt) {
    return white_space::trim(prompt).empty();
}

// Builds the sampling block for the main pass and, in generate_video, for the high-noise pass too,
// so both have the same shape.
json::Value sampling(std::uint32_t steps, const std::string& method, float cfg_scale) {
    json::Object guidance;
    guidance.set("txt_cfg", json::Value(cfg_scale));
    json::Object params;
    params.set("sample_steps", json::Value(steps));
    params.set("sample_method", json::Value(method));
    params.set("guidance", json::Value(std::move(guidance)));
    return json::Value(std::move(params));
}

// Rounds up to a multiple of 32, at most 2048: 500 gives 531 / 32 = 16, times 32 = 512, while 512
// stays 512. Rounding up keeps the drawn picture no smaller than the request, so generate_image
// can cut it back. The sum is made in 64 bits so that a side near the 32-bit limit doesn't wrap.
std::uint32_t engine_side(std::uint32_t side) {
    const std::uint64_t rounded = (static_cast<std::uint64_t>(side) + 31) / 32 * 32;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(rounded, 2048));
}

bool in_range(std::uint32_t value, std::uint32_t low, std::uint32_t high) {
    return value >= low && value <= high;
}

// A non-negative JSON integer's low 32 bits.
std::optional<std::uint32_t> low_bits(const json::Value* value) {
    if (auto n = count_at(value)) return static_cast<std::uint32_t>(*n);
    return std::nullopt;
}

Result<std::string> decode_base64(const std::string& text) {
    auto decoded = base64::decode_strict(text);
    if (!decoded) return fail(std::string("The image engine's answer isn't valid base64"));
    return std::move(*decoded);
}

// Runs inside threads.blocking, so it reports failures by value and touches nothing but its
// arguments. A folder that already exists is no error.
Result<void> write_video(const fs::path& folder, const fs::path& path, const std::string& bytes) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(os_error_text(ec.value()));
    auto written = write_new_file(
        path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!written) return fail("Could not save the video: {}", written.error().message);
    return {};
}

}  // namespace

Result<std::string> validate_sample_method(const std::optional<std::string>& method) {
    if (!method) return std::string("default");
    // all_of is true for an empty string, hence the separate empty() test: a method that is given
    // but empty is refused, while a missing one means "default".
    if (method->empty() || method->size() > kMaxMethodBytes || !std::all_of(method->begin(), method->end(), method_char))
        return fail(std::string(kInvalidRequest));
    return *method;
}

std::uint32_t choose_seed(std::optional<std::uint32_t> seed) {
    // A given seed goes through unchanged, even above 2^31 - 1; only a random one is kept to 31
    // bits.
    if (seed) return *seed;
    std::uint32_t value = 0;
    const std::string bytes = hex::random_bytes(sizeof value);
    std::memcpy(&value, bytes.data(), sizeof value);
    // Drops one bit, so the largest value, 0xFFFFFFFF, becomes 0x7FFFFFFF.
    return value >> 1;
}

// The server can end right after the lock is released. The port is then stale, the next request
// fails, and explain_request_failure finds out why.
asio::awaitable<Result<std::uint16_t>> image_server_port(ImageEngine& engine) {
    auto guard = co_await engine.server_lock().lock();
    if (!engine.server()) co_return fail(std::string(kNotRunning));
    co_return engine.server()->port();
}

asio::awaitable<std::string> explain_request_failure(ImageEngine& engine, framework::Runtime& threads,
                                                     std::string failure) {
    // Takes the record over from the engine, so that its output can still be read after the lock
    // is released.
    std::optional<RunningImageServer> ended;
    proc_guard::ExitStatus status;
    // A server that crashes closes its connections a moment before the system reports it ended, so a
    // server that still runs is looked at again for a short while before it counts as not answering.
    const auto& looks = engine.runtime().options().server_waits;
    // Looks first and sleeps after: with stopped_looks at 3 there are three looks with two sleeps
    // between them, and the third gives up.
    for (int look = 0;; ++look) {
        {
            // The inner block releases the lock before the sleep, so others can reach or stop the
            // server between two looks.
            auto guard = co_await engine.server_lock().lock();
            // No record means that it was taken out of the engine elsewhere, for example by
            // another request that failed and came through here first.
            if (!engine.server()) co_return std::string(kStopped);
            if (auto exit = engine.server()->child()->try_wait()) {
                status = *exit;
                ended = std::move(engine.server());
                // Moving out of an optional leaves it engaged; without the reset the engine would
                // still seem to have a running server.
                engine.server().reset();
                break;
            }
        }
        if (look + 1 >= looks.stopped_looks) co_return fmt::format("The image engine didn't answer: {}", failure);
        co_await threads.sleep_for(looks.stopped_look);
    }
    // Outside the lock: catching up with the output waits for the readers.
    co_await runtime::catch_up_with_output(threads, ended->log_lines());
    co_return runtime::explain_engine_failure(*ended->log_lines(), kEngineSubject,
                                              fmt::format("stopped while drawing ({})", runtime::exit_detail(status)));
}

// The views and on_progress are used after suspensions, so what they refer to must live until the
// job ends. Both callers pass literals and await the call directly.
asio::awaitable<Result<json::Value>> run_job(ImageEngine& engine, framework::Runtime& threads, std::uint16_t port,
                                             std::string_view op, std::string_view subject, json::Value body,
                                             const framework::Channel& on_progress, std::uint32_t total_steps) {
    const ServerWaits& waits = engine.waits();
    EngineJob job;
    job.base = fmt::format("http://127.0.0.1:{}/sdcpp/v1", port);
    job.total_steps = total_steps;

    http::Request submit;
    submit.method = "POST";
    submit.url = fmt::format("{}/{}", job.base, op);
    submit.headers.push_back({"Content-Type", "application/json"});
    submit.body = json::to_text(body);
    // The engine may take its time to take the job; only the connection has a limit.
    submit.limits.read_silence = std::chrono::hours(24 * 365);
    CO_TRY_LET(accepted, co_await exchange(engine, threads, std::move(submit)));
    const std::string* id = string_at(accepted.get("id"));
    if (!id || !std::all_of(id->begin(), id->end(), job_id_char)) co_return fail(std::string(kNotAccepted));
    job.id = *id;
    // The stall clock starts once the job is accepted, so the time the engine took to accept it
    // doesn't count.
    job.changed_at = threads.clock().steady_now();

    for (;;) {
        co_await threads.sleep_for(waits.job_poll);
        // Limits the time without any change, not the length of the job: a slow job may run on as
        // long as its status, pass or step moves within job_stall.
        if (threads.clock().steady_now() - job.changed_at > waits.job_stall)
            co_return fail("{} couldn't be made: the image engine stopped making progress. Try again, or with "
                           "fewer steps.",
                           subject);
        http::Request poll;
        poll.url = fmt::format("{}/jobs/{}", job.base, job.id);
        // Unlike the submit, a status request has a limit on its whole duration.
        poll.limits.total = waits.job_poll_limit;
        CO_TRY_LET(answer, co_await exchange(engine, threads, std::move(poll)));
        const std::string* status_text = string_at(answer.get("status"));
        // A missing status becomes an empty one, which ends nothing. Without a preview the key
        // then stays "/1/0", and the stall limit ends the loop.
        const std::string status = status_text ? *status_text : std::string();
        if (status == "completed") {
            const json::Value* result = answer.get("result");
            // Copied out, because `result` points into `answer`, which goes away here. A null
            // result is still a success; the callers then find no picture or video in it.
            co_return result ? *result : json::Value(nullptr);
        }
        if (status == "failed" || status == "cancelled") {
            // The error may be a plain text or an object with a "message"; both forms are tried
            // before "unknown error".
            const std::string* error = string_at(answer.get("error"));
            if (!error) error = string_at(member(answer, "error", "message"));
            co_return fail("{} couldn't be made: {}", subject, error ? *error : std::string("unknown error"));
        }
        progress_step(job, answer, status, threads.clock().steady_now(), on_progress);
    }
}

asio::awaitable<Result<ImageResult>> generate_image(ImageEngine& engine, framework::Runtime& threads,
                                                    GenerateRequest request, const framework::Channel& on_progress) {
    // Checked before the server is asked for, so a bad request gets this sentence even when no
    // engine runs.
    if (prompt_blank(request.prompt) || !in_range(request.width, 64, 2048) || !in_range(request.height, 64, 2048) ||
        !in_range(request.steps, 1, 100))
        co_return fail(std::string("invalid image request"));
    CO_TRY_LET(port, co_await image_server_port(engine));
    CO_TRY_LET(method, validate_sample_method(request.sample_method));
    const std::uint32_t seed = choose_seed(request.seed);

    json::Object body;
    body.set("prompt", json::Value(request.prompt));
    body.set("negative_prompt", json::Value(request.negative_prompt));
    // The sides sent may be larger than those asked for; fit_engine_picture cuts the surplus off
    // below.
    body.set("width", json::Value(engine_side(request.width)));
    body.set("height", json::Value(engine_side(request.height)));
    body.set("seed", json::Value(seed));
    body.set("sample_params", sampling(request.steps, method, request.cfg_scale));
    body.set("output_format", json::Value("png"));
    body.set("preview", json::Value("proj"));
    body.set("preview_interval", json::Value(1));
    CO_TRY_LET(result, co_await run_job(engine, threads, port, "img_gen", "The picture", json::Value(std::move(body)),
                                        on_progress, request.steps));

    const json::Value* images = result.get("images");
    // Only the first picture is used. A missing, non-array or empty "images" ends as "returned no
    // picture".
    const json::Value* first =
        images && images->is_array() && !images->as_array().empty() ? &images->as_array()[0] : nullptr;
    const std::string* text = first ? string_at(first->get("b64_json")) : nullptr;
    if (!text) co_return fail(std::string("The image engine returned no picture"));
    CO_TRY_LET(png, decode_base64(*text));
    CO_TRY_LET(fitted, fit_engine_picture(png, request.width, request.height));
    CO_TRY_LET(id, co_await engine.store_picture(threads, fitted.png));
    // The size comes from the fitted picture, not from the request: fitting never enlarges, so it
    // can be smaller. The seed is returned so that a random one is known to the caller.
    co_return ImageResult{std::move(id), fitted.size.width, fitted.size.height, seed};
}

asio::awaitable<Result<VideoResult>> generate_video(ImageEngine& engine, framework::Runtime& threads,
                                                    VideoRequest request, const framework::Channel& on_progress) {
    if (!in_range(request.width, 64, 2048) || !in_range(request.height, 64, 2048) || prompt_blank(request.prompt) ||
        !in_range(request.frames, 1, 241) || !in_range(request.fps, 1, 60) || !in_range(request.steps, 1, 100))
        co_return fail(std::string("invalid video request"));
    CO_TRY_LET(method, validate_sample_method(request.sample_method));
    CO_TRY_LET(port, co_await image_server_port(engine));
    const std::uint32_t seed = choose_seed(request.seed);

    json::Value params = sampling(request.steps, method, request.cfg_scale);
    if (request.flow_shift) params.as_object().set("flow_shift", json::Value(*request.flow_shift));
    json::Object body;
    body.set("prompt", json::Value(request.prompt));
    body.set("negative_prompt", json::Value(request.negative_prompt));
    // The sides go out as asked, without engine_side, since the finished video is not cut
    // afterwards.
    body.set("width", json::Value(request.width));
    body.set("height", json::Value(request.height));
    body.set("seed", json::Value(seed));
    body.set("video_frames", json::Value(request.frames));
    body.set("fps", json::Value(request.fps));
    body.set("sample_params", std::move(params));
    body.set("output_format", json::Value("webm"));
    body.set("preview", json::Value("proj"));
    body.set("preview_interval", json::Value(1));
    // The total that progress is measured against spans both passes: 20 steps and 10 high-noise
    // steps make 30.
    std::uint32_t total = request.steps;
    if (request.high_noise) {
        body.set("high_noise_sample_params", sampling(request.high_noise->steps, method, request.high_noise->cfg_scale));
        total += request.high_noise->steps;
    }
    if (request.from_picture) {
        auto path = picture_path(engine, *request.from_picture);
        if (!path) co_return fail(std::string(kPictureNotFound));
        // Holds `path` by reference, which is sound because the read is awaited while `path` is in
        // scope.
        auto read = [&path] { return read_whole_file(*path); };
        CO_TRY_LET(picture, co_await threads.blocking(read));
        body.set("init_image", json::Value(base64::encode(std::string_view(
                                   reinterpret_cast<const char*>(picture.data()), picture.size()))));
    }
    CO_TRY_LET(result, co_await run_job(engine, threads, port, "vid_gen", "The video", json::Value(std::move(body)),
                                        on_progress, total));

    // A video sits directly in the result, not in a list as pictures do.
    const std::string* text = string_at(result.get("b64_json"));
    if (!text) co_return fail(std::string("The image engine returned no video"));
    CO_TRY_LET(video, decode_base64(*text));
    std::string id = hex::random(kStoredIdBytes);
    const fs::path folder = engine.videos_dir();
    const fs::path path = folder / (id + ".webm");
    // The references stay valid across the wait: folder, path and video live in this coroutine's
    // frame until the write is done.
    auto write = [&folder, &path, &video] { return write_video(folder, path, video); };
    auto written = co_await threads.blocking(write);
    if (!written) co_return tl::make_unexpected(std::move(written.error()));
    // Frame count and rate are the engine's own where it reports them, else those asked for; width
    // and height are always the request's.
    co_return VideoResult{std::move(id),
                          request.width,
                          request.height,
                          low_bits(result.get("frame_count")).value_or(request.frames),
                          low_bits(result.get("fps")).value_or(request.fps),
                          seed};
}

}  // namespace velmoran::imagegen
