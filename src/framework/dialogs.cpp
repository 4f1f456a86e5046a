/*
 * Plays the user's part in file dialogs: a request is recorded, then either completed at once or
 * its completion is parked until a test answers or drops it, oldest first. One mutex guards all
 * the state. Completions run after it is released, so they may call back into this object.
 */
#include "framework/dialogs.h"

#include <fstream>

namespace velmoran::framework {

namespace {

// The `index`-th line of the answers file as a dialog's answer (see answer_from).
DialogAnswer answer_in_file(const std::filesystem::path& file, std::size_t index) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    // Index 2 reads three lines and keeps the last; a missing or shorter file counts as a cancel.
    for (std::size_t i = 0; i <= index; ++i)
        if (!std::getline(in, line)) return std::nullopt;
    // Binary mode can leave the carriage return of a CRLF ending, which would become part of the
    // last path.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return std::nullopt;
    std::vector<std::filesystem::path> paths;
    std::size_t start = 0;
    while (start <= line.size()) {
        const auto tab = line.find('\t', start);
        const auto end = tab == std::string::npos ? line.size() : tab;
        // Empty fields are skipped, so two tabs between "a" and "b" still give two paths.
        if (end > start) paths.emplace_back(line.substr(start, end - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    if (paths.empty()) return std::nullopt;
    return paths;
}

}  // namespace

void ScriptedDialogs::answer_from(std::filesystem::path file) {
    std::lock_guard lock(mutex_);
    answers_file_ = std::move(file);
}

void ScriptedDialogs::show(DialogRequest request, DialogCompletion done) {
    std::unique_lock lock(mutex_);
    shown_.push_back(std::move(request));
    if (!queued_.empty() || close_unanswered_ || answers_file_) {
        DialogAnswer answer;
        if (!queued_.empty()) {
            answer = std::move(queued_.front());
            queued_.pop_front();
        } else if (answers_file_) {
            // This request is already recorded, hence the minus one. Dialogs answered from the
            // queue count too: after one of those, the next reads the second line.
            answer = answer_in_file(*answers_file_, shown_.size() - 1);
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
    // Affects later dialogs only; those already open stay open.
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
    // Declared outside the locked block so that its captures are destroyed after the mutex is
    // released.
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
    // Counts dialogs open now, not all those shown; returns at once if enough are open already.
    return changed_.wait_for(lock, limit, [&] { return open_.size() >= count; });
}

}  // namespace velmoran::framework
