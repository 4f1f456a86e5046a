// package_download.h: the desktop package update: the downloaded package waiting for the package manager.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "updates/package.h"

namespace velmoran::commands::desktop {

// A package file whose digest and signature matched, and how the copy was installed when it was
// downloaded. The digest is checked again right before the install: the file waits in a folder that
// other programs of the user could reach.
struct PendingPackage {
    std::filesystem::path path;
    package::BundleKind kind;
    std::string sha256;
};

// Managed state `held` of the package update commands; empty at start. A verified download replaces
// what it holds; the install reads it and leaves it there.
struct PackageDownload : Guarded<std::optional<PendingPackage>> {};

}  // namespace velmoran::commands::desktop
