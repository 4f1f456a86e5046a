// dialogs.h: the system file dialogs, behind an interface so the headless host and tests script them.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmoran::framework {

struct FileFilter {
    std::string name;
    // Without the dot; "*" stands for every file.
    std::vector<std::string> extensions;
};

enum class DialogKind { OpenFiles, Folder, Save };

struct DialogRequest {
    DialogKind kind = DialogKind::OpenFiles;
    std::string title;
    // The first filter is selected when the dialog opens.
    std::vector<FileFilter> filters;
    // Save dialogs only.
    std::string default_name;
};

// The user's choice: the chosen paths (one for a folder or a save dialog), or none when cancelled.
using DialogAnswer = std::optional<std::vector<std::filesystem::path>>;
// Called at most once. A completion destroyed without being called means the dialog could not be shown.
using DialogCompletion = std::function<void(DialogAnswer)>;

class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    // Returns at once; the completion runs when the user closes the dialog, on any thread.
    virtual void show(DialogRequest request, DialogCompletion done) = 0;
};

// Dialogs for the headless host and tests: every request is recorded; an answer queued beforehand is
// given at once, otherwise the dialog stays open until a test answers it.
class ScriptedDialogs final : public FileDialogs {
public:
    void show(DialogRequest request, DialogCompletion done) override;

    // The answer for the next dialog shown.
    void queue_answer(DialogAnswer answer);
    // Once the queued answers are used up, close every further dialog without a choice instead of
    // leaving it open: nobody is there to answer it (a command-line run).
    void close_unanswered(bool on);
    // Answers every dialog from `file`, read when the dialog is shown: its n-th line answers the n-th
    // dialog, with the chosen paths separated by tabs; an empty line, or no line for that dialog, is a
    // cancel. A dialog answered so is never left open. Queued answers come first.
    void answer_from(std::filesystem::path file);
    // Answers the dialog open longest; false when none is open.
    bool answer_open(DialogAnswer answer);
    // Drops the completion of the dialog open longest without calling it, as a dialog that failed to show.
    bool drop_open();

    std::vector<DialogRequest> shown() const;
    std::size_t open_count() const;
    bool wait_open(std::size_t count, std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<DialogRequest> shown_;
    std::deque<DialogAnswer> queued_;
    std::deque<DialogCompletion> open_;
    bool close_unanswered_ = false;
    std::optional<std::filesystem::path> answers_file_;
};

}  // namespace velmoran::framework
