// shell_test_helper: runs one piece of the shell in a process of its own, for what a test can only see
// from outside: crash files, the single-instance hand-over, and children left when the process ends.
//
//   shell_test_helper crash-terminate DATA     install the crash recording, then throw uncaught
//   shell_test_helper crash-signal DATA        install it, then die of SIGSEGV
//   shell_test_helper instance ID ARG...       claim the instance; print "primary" and every launch
//                                              handed over until standard input closes, or print
//                                              "handed-over"
//   shell_test_helper stop-steps               run stop steps whose children are guarded sleeps, one
//                                              of them stuck; print each child's pid and the cut steps
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "feedback.h"
#include "lib/shutdown.h"
#include "lib/single_instance.h"
#include "proc_guard.h"

using namespace velmoran;

namespace {

int instance(const std::string& app_id, std::vector<std::string> args) {
    lib::SecondLaunch launch = lib::this_launch(0, nullptr);
    launch.args = std::move(args);
    auto claimed = lib::claim_instance(app_id, launch);
    if (!claimed) {
        std::cout << "error: " << claimed.error().message << std::endl;
        return 3;
    }
    if (std::holds_alternative<lib::HandedOver>(*claimed)) {
        std::cout << "handed-over" << std::endl;
        return 0;
    }
    auto& lock = std::get<std::unique_ptr<lib::InstanceLock>>(*claimed);
    auto listening = lock->listen([](lib::SecondLaunch l) {
        std::string line = "launch token=" + l.activation_token + " args=";
        for (const auto& a : l.args)
            line += "[" + a + "]";
        std::cout << line << std::endl;
    });
    if (!listening) {
        std::cout << "error: " << listening.error().message << std::endl;
        return 3;
    }
    std::cout << "primary" << std::endl;
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    lock->release();
    return 0;
}

std::shared_ptr<proc_guard::Process> sleeper() {
    proc_guard::Command command{.program = "/bin/sleep", .args = {"300"}};
    auto child = proc_guard::spawn_guarded(command);
    if (!child) throw std::runtime_error(child.error().message);
    std::cout << "child " << child->process->id() << std::endl;
    return child->process;
}

int stop_steps() {
    static std::promise<void> never;
    std::vector<lib::StopStep> steps = {
        {"first", [] { proc_guard::kill_process_tree(*sleeper()); }},
        {"stuck",
         [] {
             auto child = sleeper();
             never.get_future().wait();
         },
         std::chrono::milliseconds(300)},
        {"last", [] { proc_guard::kill_process_tree(*sleeper()); }},
    };
    for (const auto& name : lib::run_stop_steps(steps))
        std::cout << "cut " << name << std::endl;
    std::cout << "done" << std::endl;
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "crash-terminate") {
        feedback::install_panic_hook(args[1], args[1]);
        throw std::runtime_error("the helper gave up");
    }
    if (args.size() == 2 && args[0] == "crash-signal") {
        feedback::install_panic_hook(args[1], args[1]);
        ::raise(SIGSEGV);
        return 0;
    }
    if (args.size() >= 2 && args[0] == "instance")
        return instance(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    if (args.size() == 1 && args[0] == "stop-steps") return stop_steps();
    std::cerr << "usage: see the head of shell_test_helper.cpp\n";
    return 2;
}
