// package.h: how the running copy was installed, which decides how it is updated.
#pragma once

namespace velmoran::package {

// Named "appimage", "deb", "rpm" and "other" in the frontend's records.
enum class BundleKind { AppImage, Deb, Rpm, Other };

}  // namespace velmoran::package
