// util_test_helper: a separate process for the tests that need one.
//   guard LINE               start LINE guarded through /bin/sh, print the child's pid, then wait
//                            until killed (the test kills this process with SIGKILL)
//   keychain SVC ACCT        run the keychain operations on one entry (the two reads, the reading of
//                            several entries, the two writes, the delete, then the recent read
//                            twice: a failure is never kept); print one line each,
//                            "ok" or "error:" and the error's text (a fresh process, so the Secret
//                            Service connection is made anew)
//   probe                    print "answers=N locked=N": whether a Secret Service answers and whether
//                            its default collection is locked
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "keychain/keychain.h"
#include "keychain/service_probe.h"
#include "proc/guard.h"

using namespace velmoran;

int main(int argc, char** argv) {
    // Prints the pid of a guarded shell running argv[2] (in a session of its own for "guard-session"),
    // then waits to be killed.
    if (argc == 3 && (std::strcmp(argv[1], "guard") == 0 || std::strcmp(argv[1], "guard-session") == 0)) {
        auto command = proc_guard::shell_command(argv[2]);
        command.new_session = std::strcmp(argv[1], "guard-session") == 0;
        auto child = proc_guard::spawn_guarded(std::move(command));
        if (!child) {
            std::printf("error:%s\n", child.error().message.c_str());
            return 1;
        }
        std::printf("%d\n", static_cast<int>(child->process->id()));
        std::fflush(stdout);
        while (true)
            ::pause();
    }
    if (argc == 4 && std::strcmp(argv[1], "keychain") == 0) {
        auto report = [](const auto& result) {
            if (result) {
                std::printf("ok\n");
            } else {
                std::printf("error:%s\n", keychain::error_text(result.error()).c_str());
            }
        };
        report(keychain::read_secret(argv[2], argv[3]));
        report(keychain::read_secret_raw(argv[2], argv[3]));
        const keychain::Wanted wanted[] = {{argv[3], true}};
        report(keychain::read_secrets(argv[2], wanted).front());
        report(keychain::write_secret(argv[2], argv[3], "text"));
        report(keychain::write_secret_raw(argv[2], argv[3], "bytes"));
        report(keychain::delete_secret(argv[2], argv[3]));
        report(keychain::read_secret_recent(argv[2], argv[3], true));
        report(keychain::read_secret_recent(argv[2], argv[3], true));
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "probe") == 0) {
        std::printf("answers=%d locked=%d\n", keychain::secret_service_answers() ? 1 : 0,
                    keychain::default_collection_locked() ? 1 : 0);
        return 0;
    }
    std::fprintf(stderr, "usage: util_test_helper guard LINE | keychain SERVICE ACCOUNT | probe\n");
    return 2;
}
