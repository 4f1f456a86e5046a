// headless_core.h: the whole core on the headless host, its folders under one data folder, called in
// the bench's own thread so that a round times the command and not a hop to the IPC thread.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>

#include "framework/headless.h"
#include "lib/setup.h"

namespace velmoran::bench {

class HeadlessCore {
public:
    // Whatever the bench stored in `data_dir` beforehand is what start-up finds there.
    // `setup` as the app's start-up takes it (a bench that reaches its own mirror pins hosts there);
    // `clock` the runtime's (the system's when empty).
    explicit HeadlessCore(const std::filesystem::path& data_dir, const lib::SetupOptions& setup = {},
                          std::shared_ptr<framework::Clock> clock = {})
        : host_(options(data_dir, std::move(clock))) {
        if (auto done = lib::setup(host_.app(), setup); !done) throw std::runtime_error(done.error().message);
    }

    // One call; the reply's text (a rejection aborts the run).
    const std::string& call(std::string_view name, std::string payload) {
        framework::Call call;
        call.name = std::string(name);
        call.request.payload = framework::Payload::json_text(std::move(payload));
        bool failed = false;
        call.reply = framework::ReplyHandle::to([&](framework::Reply r) {
            failed = r.kind == framework::Reply::Kind::Error;
            last_ = std::move(r.text);
        });
        lib::dispatch_command(host_.app(), call);
        if (failed) throw std::runtime_error(std::string(name) + " was refused: " + last_);
        return last_;
    }

    // A call through the IPC thread, as the page makes it, for a command that runs on while the bench
    // goes on; `done` gets the reply on whichever thread replies.
    void start(std::string_view name, std::string payload, std::function<void(framework::Reply)> done) {
        host_.call(std::string(name), framework::Payload::json_text(std::move(payload)), {}, std::move(done));
    }

    // A call through the IPC thread, waited for: the reply's text (a rejection aborts the run). Commands
    // that await work answer only once the runtime has run it, which `call` does not wait for.
    std::string call_awaited(std::string_view name, std::string payload) {
        std::promise<framework::Reply> replied;
        auto reply = replied.get_future();
        start(name, std::move(payload), [&](framework::Reply r) { replied.set_value(std::move(r)); });
        framework::Reply r = reply.get();
        if (r.kind == framework::Reply::Kind::Error)
            throw std::runtime_error(std::string(name) + " was refused: " + r.text);
        return std::move(r.text);
    }

    framework::Capture& capture() { return host_.capture(); }
    framework::App& app() { return host_.app(); }
    framework::ScriptedDialogs& dialogs() { return host_.dialogs(); }

private:
    static framework::HeadlessHost::Options options(const std::filesystem::path& data_dir,
                                                    std::shared_ptr<framework::Clock> clock) {
        framework::Paths paths;
        paths.app_id = lib::kTestAppIdentifier;
        paths.data_dir = data_dir;
        paths.home = data_dir / "home";
        paths.log_dir = data_dir / "logs";
        paths.runtime_dir = data_dir / "run";
        std::filesystem::create_directories(paths.runtime_dir);
        std::filesystem::permissions(paths.runtime_dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        framework::HeadlessHost::Options o{paths, {}};
        o.runtime.clock = std::move(clock);
        return o;
    }

    framework::HeadlessHost host_;
    std::string last_;
};

}  // namespace velmoran::bench
