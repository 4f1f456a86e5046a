// package_download.h: the desktop package update: the downloaded package waiting for the package manager.
#pragma once
#include <filesystem>
#include <optional>

#include "base/guarded.h"
#include "updates/package.h"

namespace velmoran::commands::desktop {

// A package file whose digest matched, and how the copy was installed when it was downloaded.
struct PendingPackage {
    std::filesystem::path path;
    package::BundleKind kind;
};

// Managed state `held` of the package update commands; empty at start. A verified download replaces
// what it holds; the install reads it and leaves it there.
struct PackageDownload : Guarded<std::optional<PendingPackage>> {};

}  // namespace velmoran::commands::desktop
