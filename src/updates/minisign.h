// minisign.h: checks that a file was signed with the app maker's minisign key before anything runs it.
#pragma once
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace velmoran::minisign {

// Verifies `file` against the signature file's text with the public key, given as the updater's
// setting holds it: the whole public key file in Base64. The signature's key id must be the key's, its
// Ed25519 signature must hold over the file (or over its BLAKE2b-512 digest, the prehashed form), and
// the trusted comment's signature over the signature and the comment must hold too. The error says
// which part failed; callers show their own sentence. Blocking: the file is read from disk.
Result<void> verify_file(std::string_view public_key_setting, std::string_view signature_text,
                         const std::filesystem::path& file);

}  // namespace velmoran::minisign
