/*
 * Shows the system's open, folder and save dialogs and hands the chosen paths to a completion.
 * show() moves the request and its completion into a heap-allocated Pending and queues
 * open_on_main_thread, which builds the dialog from the request and connects on_response to it.
 * The Pending travels as the callbacks' raw user data until on_response takes it back, so a
 * dialog's answer also frees its state.
 */
#include "framework/gtk/file_dialogs.h"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include "framework/gtk/main_thread.h"

namespace velmoran::framework {

namespace {

struct Pending {
    DialogRequest request;
    DialogCompletion done;
    GtkFileChooserNative* dialog = nullptr;
};

GtkFileChooserAction action_of(DialogKind kind) {
    switch (kind) {
        case DialogKind::OpenFiles:
            return GTK_FILE_CHOOSER_ACTION_OPEN;
        case DialogKind::Folder:
            return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        case DialogKind::Save:
            return GTK_FILE_CHOOSER_ACTION_SAVE;
    }
    // For a value outside the enumerators, since the switch has no default.
    return GTK_FILE_CHOOSER_ACTION_OPEN;
}

// The list and its strings belong to the caller, so each name is copied into a path before it is
// freed. An empty list gives nullopt, the same answer as a cancelled dialog.
DialogAnswer chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::filesystem::path> paths;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* item = names; item; item = item->next) {
        paths.emplace_back(static_cast<const char*>(item->data));
        g_free(item->data);
    }
    g_slist_free(names);
    if (paths.empty()) return std::nullopt;
    return paths;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    DialogAnswer answer;
    if (response == GTK_RESPONSE_ACCEPT) answer = chosen_paths(GTK_FILE_CHOOSER(dialog));
    // Destroying a native dialog leaves the reference from its constructor in place, so that one
    // is dropped separately. Both come before done(), which therefore runs with the dialog gone.
    gtk_native_dialog_destroy(dialog);
    g_object_unref(dialog);
    auto done = std::move(pending->done);
    if (done) done(std::move(answer));
}

gboolean open_on_main_thread(gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    const DialogRequest& r = pending->request;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(r.title.c_str(), nullptr, action_of(r.kind), nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (r.kind == DialogKind::OpenFiles) gtk_file_chooser_set_select_multiple(chooser, TRUE);
    if (r.kind == DialogKind::Save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, r.default_name.c_str());
    }
    bool first = true;
    for (const FileFilter& f : r.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const std::string& ext : f.extensions)
            gtk_file_filter_add_pattern(filter, case_insensitive_pattern(ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the floating reference
        // The first filter is made the selected one; the others only join the list the user can
        // pick from.
        if (first) gtk_file_chooser_set_filter(chooser, filter);
        first = false;
    }
    pending->dialog = dialog;
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return G_SOURCE_REMOVE;
}

}  // namespace

// Letters become two-character classes and other ordinary bytes are copied, so "7z" gives
// "*.7[zZ]" and "c++" gives "*.[cC]++".
std::string case_insensitive_pattern(std::string_view extension) {
    if (extension == "*") return "*";
    std::string pattern = "*.";
    for (char c : extension) {
        bool lower = c >= 'a' && c <= 'z';
        bool upper = c >= 'A' && c <= 'Z';
        if (lower || upper) {
            char l = lower ? c : static_cast<char>(c - 'A' + 'a');
            char u = upper ? c : static_cast<char>(c - 'a' + 'A');
            pattern += '[';
            pattern += l;
            pattern += u;
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            // Written as a one-character class so it matches itself instead of acting as a wildcard.
            pattern += '[';
            pattern += c;
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

void GtkFileDialogs::show(DialogRequest request, DialogCompletion done) {
    auto* pending = new Pending{std::move(request), std::move(done), nullptr};
    // The dialog must be made on the thread that runs the GTK main loop (the default main context).
    gtk::invoke_on_main(open_on_main_thread, pending);
}

}  // namespace velmoran::framework
