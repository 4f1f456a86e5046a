/*
 * Moves one file or folder to the Trash through a single shared object, turning GLib's error into
 * a failed Result.
 */
#include "projects/trash.h"

#include <gio/gio.h>

#include <string>

namespace velmoran::project_changes {

namespace {

class GioTrash final : public Trash {
public:
    Result<void> move(const std::filesystem::path& full) override {
        GFile* file = g_file_new_for_path(full.c_str());
        GError* error = nullptr;
        const bool moved = g_file_trash(file, nullptr, &error);
        g_object_unref(file);
        if (moved) return {};
        // The text is copied here because g_error_free releases the message along with the error.
        std::string text = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return fail(std::move(text));
    }
};

}  // namespace

Trash& system_trash() {
    static GioTrash trash;
    return trash;
}

}  // namespace velmoran::project_changes
