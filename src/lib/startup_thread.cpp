/*
 * Runs the build callback on a thread with an explicit stack size and blocks until it ends, so the
 * caller continues only after a build that did not throw.
 */
#include "lib/startup_thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/thread_entry.h"

namespace velmoran::lib {

namespace {

struct Job {
    // Borrowed pointer: the job and the callback stay on the caller's side, which waits in
    // pthread_join while the thread uses them.
    const std::function<void()>* build;
    bool threw = false;
};

void* run_job(void* raw) {
    velmoran::threads::enter("startup");
    auto* job = static_cast<Job*>(raw);
    try {
        (*job->build)();
    } catch (...) {
        // An exception leaving a thread's entry function would end in std::terminate, so only this
        // flag crosses over, read after the join.
        job->threw = true;
    }
    return nullptr;
}

}  // namespace

void run_on_startup_thread(const std::function<void()>& build) {
    Job job{&build};
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attr, kStartupStackBytes);
        pthread_t thread;
        if (rc == 0) rc = pthread_create(&thread, &attr, run_job, &job);
        pthread_attr_destroy(&attr);
        if (rc == 0) rc = pthread_join(thread, nullptr);
    }
    if (rc != 0) {
        // The pthread calls return their error number instead of setting errno, hence
        // strerror(rc).
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        std::exit(kStartupFailedExit);
    }
    if (job.threw) {
        std::fputs("the generated application context panicked during creation\n", stderr);
        std::fflush(stderr);
        // At once: nothing built so far is in a state worth tearing down.
        std::_Exit(kStartupFailedExit);
    }
}

}  // namespace velmoran::lib
