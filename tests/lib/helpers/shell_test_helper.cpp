// shell_test_helper: runs one piece of the shell in a process of its own, for what a test can only see
// from outside: crash files, the single-instance hand-over, and children left when the process ends.
//
//   shell_test_helper crash-terminate DATA     install the crash recording, then throw uncaught
//   shell_test_helper crash-signal DATA        install it, then die of SIGSEGV
//   shell_test_helper crash DATA HOW           install it, then fail as HOW says (see crash_modes):
//                                              a fatal failure prints "place FILE:LINE:COLUMN" first
//                                              where it has a place
//   shell_test_helper instance ID ARG...       claim the instance of the data folder that the XDG
//                                              folders select; print "primary" and every launch
//                                              handed over until standard input closes, or print
//                                              "handed-over"
//   shell_test_helper stop-steps               run stop steps whose children are guarded sleeps, one
//                                              of them stuck; print each child's pid and the cut steps
//   shell_test_helper context-panic            build the start-up context with a builder that throws;
//                                              print "returned" if that ever comes back
//   shell_test_helper without-threads PROG ARG...
//                                              run PROG where no new thread can be created
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "base/thread_entry.h"
#include "framework/app.h"
#include "framework/headless.h"
#include "lib/shutdown.h"
#include "lib/single_instance.h"
#include "lib/startup_thread.h"
#include "proc/guard.h"
#include "updates/feedback.h"

using namespace velmoran;

namespace {

int instance(const std::string& app_id, std::vector<std::string> args) {
    lib::SecondLaunch launch = lib::this_launch(0, nullptr);
    launch.args = std::move(args);
    auto paths = framework::resolve_paths(app_id);
    if (!paths) {
        std::cout << "error: " << paths.error().message << std::endl;
        return 3;
    }
    auto claimed = lib::claim_instance(paths->data_dir, app_id, launch);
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

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// Executes the program under a system call filter that refuses every new thread, as a system out of
// threads would: clone3 is reported missing (so the C library falls back to clone) and a clone that
// asks for a thread fails with EAGAIN. New processes are still allowed. The filter needs no privileges
// and stays in force across exec.
int without_threads(std::vector<std::string> command) {
    constexpr unsigned kClone3 = 435;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kClone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::perror("cannot install the filter");
        return 3;
    }
    std::vector<char*> argv;
    for (auto& a : command)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::perror("cannot run the program");
    return 3;
}

}  // namespace

// Never inlined, and the frame kept busy, so the recursion runs the stack out; the bound is never
// reached (it only keeps the compiler from calling the recursion endless).
[[gnu::noinline]] int recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth == INT_MAX) return frame[0];
    return recurse(depth + 1) + frame[0];
}

// The app's runtime with a task that throws, and the crash text that survived panic left.
void survive_a_task_panic(framework::App& app, const std::filesystem::path& crash) {
    app.runtime().spawn([]() -> boost::asio::awaitable<void> {
        throw std::runtime_error("a task gave up");
        co_return;
    }());
    for (int i = 0; i < 3000 && !std::filesystem::exists(crash); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::cout << (std::filesystem::exists(crash) ? "survived" : "no crash text") << std::endl;
}

int crash_modes(const std::filesystem::path& data, const std::string& how) {
    if (how == "null-write") {
        feedback::install_panic_hook(data, data);
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    } else if (how == "abort") {
        feedback::install_panic_hook(data, data);
        std::abort();
    } else if (how == "uncaught") {
        feedback::install_panic_hook(data, data);
        throw std::runtime_error("the helper gave up");
    } else if (how == "panic") {
        feedback::install_panic_hook(data, data);
        const PanicPlace where = PanicPlace::here();
        std::cout << "place " << where.file << ":" << where.line << ":" << where.column << std::endl;
        panic("two lines:\nthe second", where);
    } else if (how == "unnamed-panic") {
        feedback::install_panic_hook(data, data);
        std::thread([] { panic("on a thread of nobody's"); }).join();
    } else if (how == "deep-recursion") {
        feedback::install_panic_hook(data, data);
        std::thread([] {
            threads::enter("deep");
            recurse(0);
        }).join();
    } else if (how == "survived-then-fatal" || how == "survived-then-exit") {
        framework::Paths paths;
        paths.app_id = "com.velmoran.app.test.helper";
        paths.data_dir = data;
        paths.log_dir = data / "logs";
        framework::HeadlessHost host({paths, {}});
        host.app().manage(std::make_shared<feedback::FeedbackFiles>(feedback::install_panic_hook(paths.log_dir, data)));
        survive_a_task_panic(host.app(), data / feedback::kLastCrashName);
        if (how == "survived-then-exit") {
            lib::on_exit(host.app());
            return 0;
        }
        ::raise(SIGSEGV);
    }
    std::cerr << "unknown crash mode " << how << "\n";
    return 2;
}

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
    if (args.size() == 3 && args[0] == "crash") return crash_modes(args[1], args[2]);
    if (args.size() >= 2 && args[0] == "instance")
        return instance(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    if (args.size() == 1 && args[0] == "stop-steps") return stop_steps();
    if (args.size() == 1 && args[0] == "context-panic") {
        lib::run_on_startup_thread([] { throw std::runtime_error("no context"); });
        std::cout << "returned" << std::endl;
        return 0;
    }
    if (args.size() >= 2 && args[0] == "without-threads")
        return without_threads(std::vector<std::string>(args.begin() + 1, args.end()));
    std::cerr << "usage: see the head of shell_test_helper.cpp\n";
    return 2;
}
