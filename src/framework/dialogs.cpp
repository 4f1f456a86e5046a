#include "framework/dialogs.h"

namespace velmoran::framework {

void ScriptedDialogs::show(DialogRequest request, DialogCompletion done) {
    std::unique_lock lock(mutex_);
    shown_.push_back(std::move(request));
    if (!queued_.empty() || close_unanswered_) {
        DialogAnswer answer;
        if (!queued_.empty()) {
            answer = std::move(queued_.front());
            queued_.pop_front();
        }
        lock.unlock();
        changed_.notify_all();
        done(std::move(answer));
        return;
    }
    open_.push_back(std::move(done));
    lock.unlock();
    changed_.notify_all();
}

void ScriptedDialogs::close_unanswered(bool on) {
    std::lock_guard lock(mutex_);
    close_unanswered_ = on;
}

void ScriptedDialogs::queue_answer(DialogAnswer answer) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(answer));
}

bool ScriptedDialogs::answer_open(DialogAnswer answer) {
    DialogCompletion done;
    {
        std::lock_guard lock(mutex_);
        if (open_.empty()) return false;
        done = std::move(open_.front());
        open_.pop_front();
    }
    changed_.notify_all();
    done(std::move(answer));
    return true;
}

bool ScriptedDialogs::drop_open() {
    DialogCompletion done;
    {
        std::lock_guard lock(mutex_);
        if (open_.empty()) return false;
        done = std::move(open_.front());
        open_.pop_front();
    }
    changed_.notify_all();
    return true;  // `done` is destroyed here without being called
}

std::vector<DialogRequest> ScriptedDialogs::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

std::size_t ScriptedDialogs::open_count() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

bool ScriptedDialogs::wait_open(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return open_.size() >= count; });
}

}  // namespace velmoran::framework
