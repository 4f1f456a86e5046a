/*
 * Starts the image server process for one model and reports success only after it has answered
 * over HTTP. start_image_server checks the request, stops the running server, spawns the new one
 * and gives it to wait_until_ready, which looks in turn at the process, the clock, the log tail
 * and the port. Until that wait succeeds the process is known only to the local Spawned record, so
 * the engine's slot stays free for others. The record moves into the slot under the server lock as
 * the last step. Refusals that must spare the running server therefore belong before the stop.
 */
#include "imagegen/server.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "http/client.h"
#include "http/free_port.h"
#include "runtime/check.h"
#include "runtime/crt.h"
#include "runtime/failure.h"
#include "runtime/server.h"

namespace velmoran::imagegen {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNotInstalled = "The image engine isn't installed yet";
constexpr std::string_view kInvalidRequest = "invalid model request";
// Used for both the listen flag and the probe's URL, so the server is asked at the address it was
// told to bind.
constexpr std::string_view kAddress = "127.0.0.1";
// What the server prints once its socket is open; only then is it worth asking.
constexpr std::string_view kListening = "listening on";
constexpr std::string_view kProbePath = "/sdcpp/v1/capabilities";

struct Role {
    std::string_view role;
    std::string_view flag;
};

// The size must equal the number of rows. A spare slot would hold an empty role and an empty flag,
// and role_flag("") would then find it instead of returning none.
constexpr std::array<Role, 9> kRoles = {{
    {"diffusion", "--diffusion-model"},
    {"highNoise", "--high-noise-diffusion-model"},
    {"vae", "--vae"},
    {"tae", "--tae"},
    {"llm", "--llm"},
    {"t5xxl", "--t5xxl"},
    {"clipVision", "--clip_vision"},
    {"audioVae", "--audio-vae"},
    {"connectors", "--embeddings-connectors"},
}};

// Scans every line the tail holds on each call. When the tail gives no lines the answer is simply
// "not yet", and the caller polls again.
bool says_listening(runtime::LogTail& tail) {
    auto lines = tail.lines();
    if (!lines) return false;
    return std::any_of(lines->begin(), lines->end(),
                       [](const std::string& line) { return line.find(kListening) != std::string::npos; });
}

// Ends a start's own process before its sentence is returned.
asio::awaitable<Result<void>> fail_after_kill(framework::Runtime& threads,
                                              const std::shared_ptr<proc_guard::Process>& process,
                                              std::string sentence) {
    // Killing and reaping can block, so it runs through threads.blocking. The captured reference
    // stays valid because this coroutine waits for the work before it ends.
    auto reap = [&process] { runtime::kill_and_reap(*process); };
    co_await threads.blocking(reap);
    co_return fail(std::move(sentence));
}

struct Spawned {
    std::shared_ptr<proc_guard::Process> process;
    std::shared_ptr<runtime::LogTail> tail;
    std::uint16_t port = 0;
};

// Polls until the server is ready, has ended or ran out of time. No lock is held meanwhile: a job or a
// stop that looks now finds the slot empty.
asio::awaitable<Result<void>> wait_until_ready(ImageEngine& engine, framework::Runtime& threads, Spawned& s) {
    const ServerWaits& waits = engine.waits();
    const auto deadline = threads.clock().steady_now() + waits.ready;
    for (;;) {
        // The end of the process is looked at before the deadline, so a server that died is
        // explained by its exit even when time has run out too. It needs no kill.
        if (auto status = s.process->try_wait()) {
            // The last lines must be in the tail before they explain the end.
            co_await runtime::catch_up_with_output(threads, s.tail);
            // An exit code is passed on only when no signal ended the process; after a signal
            // there is no code to translate. If this gives no message, the log tail explains the
            // failure.
            if (auto loader = runtime::spawn_error_message(
                    status->signal == 0 ? std::optional<int>(status->code) : std::nullopt))
                co_return fail(std::move(*loader));
            co_return fail(runtime::explain_engine_failure(
                *s.tail, kEngineSubject, fmt::format("exited ({})", runtime::exit_detail(*status))));
        }
        // Checked between probes only. If the deadline were 60 s and a probe with a 5 s limit
        // began at 59 s, an answer at 63 s would still count as ready.
        if (threads.clock().steady_now() > deadline) {
            co_await runtime::catch_up_with_output(threads, s.tail);
            std::string sentence =
                runtime::explain_engine_failure(*s.tail, kEngineSubject, "did not become ready in time");
            co_return co_await fail_after_kill(threads, s.process, std::move(sentence));
        }
        // The printed line only opens the way to the probe. A failed request or a status other
        // than success falls through to the sleep and is tried again until the deadline.
        if (says_listening(*s.tail)) {
            http::Request probe;
            probe.url = fmt::format("http://{}:{}{}", kAddress, s.port, kProbePath);
            probe.limits.total = waits.probe;
            auto answer = co_await engine.http().fetch(std::move(probe));
            if (answer && answer->head.success()) co_return Result<void>{};
        }
        co_await threads.sleep_for(waits.poll);
    }
}

}  // namespace

std::optional<std::string_view> role_flag(std::string_view role) {
    for (const Role& r : kRoles)
        if (r.role == role) return r.flag;
    return std::nullopt;
}

asio::awaitable<Result<void>> start_image_server(ImageEngine& engine, framework::Runtime& threads,
                                                 const models::ModelDirs& dirs, StartImageServer request) {
    // Every check comes before the running server is stopped, so a refused request leaves it running.
    auto exe = engine_server_path(engine, request.backend);
    if (!exe) co_return fail(std::string(kNotInstalled));
    const bool has_diffusion = std::any_of(request.files.begin(), request.files.end(),
                                           [](const ModelFile& f) { return f.role == "diffusion"; });
    // Exactly kMaxModelFiles files pass, so 8 are accepted and 9 refused.
    if (!has_diffusion || request.files.size() > kMaxModelFiles) co_return fail(std::string(kInvalidRequest));
    std::vector<std::string> args;
    // Each file adds two arguments, flag then path: three files give six, in request order.
    for (const ModelFile& file : request.files) {
        auto flag = role_flag(file.role);
        if (!flag) co_return fail(std::string(kInvalidRequest));
        auto path = models::find_model_file(dirs, request.model_id, file.name);
        if (!path) co_return fail("The model file {} wasn't found; download the model first", file.name);
        args.emplace_back(*flag);
        args.push_back(path->string());
    }

    // From here on a failure leaves no server running, since the old one has been stopped.
    co_await engine.stop(threads);
    auto port = local_api::free_port();
    if (!port) co_return fail(std::move(port.error()));
    runtime::provide_crt(*exe, engine.runtime().options().crt_folder);
    args.insert(args.end(), {"--listen-ip", std::string(kAddress), "--listen-port", std::to_string(*port),
                             "--diffusion-fa"});
    if (request.vae_on_cpu) args.insert(args.end(), {"--backend", "vae=cpu"});

    const fs::path backend_dir = engine.engine_dir() / request.backend;
    proc_guard::Command command = runtime::engine_command(*exe, backend_dir, std::move(args));
    command.stdin_mode = proc_guard::Stdio::Null;
    // Both outputs are read to their end: a server whose pipe is left full stalls on its next line.
    command.stdout_mode = proc_guard::Stdio::Pipe;
    command.stderr_mode = proc_guard::Stdio::Pipe;
    auto child = proc_guard::spawn_guarded(std::move(command));
    if (!child)
        co_return fail(
            runtime::engine_blocked_message("The image engine could not be started", child.error()));

    Spawned s;
    // The pipes move into the log here, before the wait, because wait_until_ready judges the
    // server by this tail.
    s.tail = runtime::rotate_server_log(std::move(child->stdout_pipe), std::move(child->stderr_pipe),
                                        engine.log_path());
    s.process = child->process;
    s.port = *port;
    auto ready = co_await wait_until_ready(engine, threads, s);
    if (!ready) co_return ready;

    // Another start that finished meanwhile is replaced: dropping its record kills its process.
    auto guard = co_await engine.server_lock().lock();
    // The guard lives until the coroutine ends, so others that take the lock never see the moment
    // between reset and emplace.
    engine.server().reset();
    engine.server().emplace(std::move(s.process), std::move(request.model_id), std::move(s.tail), s.port);
    co_return Result<void>{};
}

}  // namespace velmoran::imagegen
