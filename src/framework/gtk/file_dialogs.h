// file_dialogs.h: the system file dialogs on GTK 3 (GtkFileChooserNative, so a portal is used where the
// desktop offers one).
#pragma once
#include <string>
#include <string_view>

#include "framework/dialogs.h"

namespace velmoran::framework {

class GtkFileDialogs final : public FileDialogs {
public:
    // The dialogs are made and shown on the GTK main thread; show() may be called from any thread and
    // returns at once, holding no thread while the dialog is open.
    void show(DialogRequest request, DialogCompletion done) override;
};

// A GTK pattern matching the extension in any letter case ("pdf" -> "*.[pP][dD][fF]"); GTK 3 patterns are
// case-sensitive. "*" matches every file.
std::string case_insensitive_pattern(std::string_view extension);

}  // namespace velmoran::framework
