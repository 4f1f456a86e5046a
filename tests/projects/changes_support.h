// changes_support.h: what the tests of AI file changes share: a digest of a whole tree (bytes, modes,
// links), a Trash that fails chosen moves, and the checkpoint folders of a project.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "projects/changes.h"
#include "projects/support.h"
#include "support/files.h"

namespace velmoran::projects::test {

// Every entry below `root` (links not followed) with its kind, mode and content: files by their bytes'
// hash, links by their target.
inline std::map<std::string, std::string> tree_digest(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string what = std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode))
            what += " " + sha256::hex_digest(velmoran::test::read_file(it->path()));
        else if (S_ISLNK(st.st_mode))
            what += " -> " + fs::read_symlink(it->path()).string();
        out[it->path().lexically_relative(root).string()] = what;
    }
    return out;
}

// Every file under `root` whose name ends with `suffix`.
inline std::vector<std::string> files_ending(const fs::path& root, std::string_view suffix) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().ends_with(suffix)) found.push_back(entry.path().string());
    return found;
}

// The Trash of the tests' own: moves go to GIO's Trash, but the moves numbered in `failing` (from 1)
// fail with "the Trash is out of order".
class ChosenTrash final : public project_changes::Trash {
public:
    explicit ChosenTrash(std::set<int> failing) : failing_(std::move(failing)) {}
    Result<void> move(const std::filesystem::path& full) override {
        ++count_;
        if (failing_.contains(count_)) return fail(std::string("the Trash is out of order"));
        return project_changes::system_trash().move(full);
    }
    int count() const { return count_; }

private:
    std::set<int> failing_;
    int count_ = 0;
};

class ChangesTree : public ProjectTree {
protected:
    fs::path data() { return app.app().paths().data_dir; }
    fs::path checkpoints(const std::string& id) { return data() / "checkpoints" / id; }
    // The checkpoint folders of the project `id`, by name.
    std::vector<std::string> checkpoint_names(const std::string& id) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(checkpoints(id), ec))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path trash_files() { return data().parent_path() / "Trash" / "files"; }
    std::string apply(const std::string& id, std::string_view changes_json) {
        return call("project_apply", id, "\"changes\":" + std::string(changes_json));
    }
    std::string undo(const std::string& id, const std::string& checkpoint, bool force) {
        return call("project_undo", id,
                    "\"checkpoint\":" + json_text(checkpoint) + ",\"force\":" + (force ? "true" : "false"));
    }
    // The checkpoint id of an apply's answer (a failure when it has none).
    std::string checkpoint_of(const std::string& reply) {
        auto value = json::parse(reply);
        if (!value || !value->get("checkpoint")) {
            ADD_FAILURE() << reply;
            return {};
        }
        return value->get("checkpoint")->as_string();
    }
};

inline std::string hash_of(std::string_view bytes) {
    return sha256::hex_digest(bytes);
}

}  // namespace velmoran::projects::test
