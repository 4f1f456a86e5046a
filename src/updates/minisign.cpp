/*
 * Verifies a file against minisign text with libsodium. The key and signature texts are split into
 * lines, decoded from Base64 and copied into fixed-size structs; a text of the wrong shape or
 * length fails before the file is opened. Once the key ids agree, the file is hashed in pieces or
 * mapped whole, as the signature's two-letter tag asks, and the first Ed25519 check runs. A second
 * check then ties the trusted comment to that signature, so success needs both to hold.
 */
#include "updates/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

namespace velmoran::minisign {

namespace {

constexpr std::size_t kKeyIdBytes = 8;
// The trailing space belongs to the prefix: what follows it is the exact text the second signature
// covers.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
// Read pieces of the prehashed form's digest; the file is never held whole.
constexpr std::size_t kReadBytes = 1 << 20;

struct PublicKey {
    std::array<unsigned char, kKeyIdBytes> id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// `sig` covers the file or its digest, while `global_sig` covers the bytes of `sig` followed by
// `trusted_comment`.
struct Signature {
    bool prehashed = false;
    std::array<unsigned char, kKeyIdBytes> id{};
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global_sig{};
};

// The views point into `text`, which must outlive them. A final line feed adds no empty line:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == text.npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Base64 is undone twice: the setting decodes to a file of lines, and the second of those lines
// decodes to the key bytes.
std::optional<PublicKey> read_public_key(std::string_view setting) {
    auto file = base64::decode_strict(setting);
    if (!file) return std::nullopt;
    auto lines = lines_of(*file);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) return std::nullopt;
    auto raw = base64::decode_strict(lines[1]);
    // The layout is a 2-byte tag, the 8-byte key id and the 32-byte key, 42 bytes in all. The
    // exact length check is what keeps the copies below within `raw`.
    if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || raw->compare(0, 2, "Ed") != 0)
        return std::nullopt;
    PublicKey key;
    std::memcpy(key.id.data(), raw->data() + 2, kKeyIdBytes);
    std::memcpy(key.key.data(), raw->data() + 2 + kKeyIdBytes, key.key.size());
    return key;
}

std::optional<Signature> read_signature(std::string_view text) {
    auto lines = lines_of(text);
    // Four lines are needed: untrusted comment, signature, trusted comment, second signature.
    // Further lines are ignored.
    if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
        return std::nullopt;
    auto raw = base64::decode_strict(lines[1]);
    if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_BYTES) return std::nullopt;
    Signature s;
    // The tags differ in case alone: "ED" marks a signature over the digest, "Ed" one over the
    // file's own bytes.
    if (raw->compare(0, 2, "ED") == 0)
        s.prehashed = true;
    else if (raw->compare(0, 2, "Ed") != 0)
        return std::nullopt;
    std::memcpy(s.id.data(), raw->data() + 2, kKeyIdBytes);
    std::memcpy(s.sig.data(), raw->data() + 2 + kKeyIdBytes, s.sig.size());
    s.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    auto global = base64::decode_strict(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES) return std::nullopt;
    std::memcpy(s.global_sig.data(), global->data(), s.global_sig.size());
    return s;
}

// Hashes from the descriptor's current position to the end, without a key, into a 64-byte digest.
Result<std::array<unsigned char, crypto_generichash_BYTES_MAX>> blake2b_of(int fd) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> buffer(kReadBytes);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // An interrupted read has delivered nothing, so the hash state is still right and the read
        // is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) break;
        crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
    }
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    return digest;
}

// The legacy form signs the file itself: it is mapped, not read into memory.
Result<bool> verify_whole(int fd, const Signature& s, const PublicKey& key) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
    const auto size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file is checked as an empty message without a
    // mapping.
    if (size == 0) return crypto_sign_verify_detached(s.sig.data(), nullptr, 0, key.key.data()) == 0;
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return fail(os_error_text(errno));
    const bool ok = crypto_sign_verify_detached(s.sig.data(), static_cast<const unsigned char*>(mapped), size,
                                                key.key.data()) == 0;
    ::munmap(mapped, size);
    return ok;
}

}  // namespace

Result<void> verify_file(std::string_view public_key_setting, std::string_view signature_text,
                         const std::filesystem::path& file) {
    // A repeated call returns 1, not an error, so a negative result alone means failure.
    if (sodium_init() < 0) return fail("the signature library couldn't start");
    auto key = read_public_key(public_key_setting);
    if (!key) return fail("the public key can't be read");
    auto sig = read_signature(signature_text);
    if (!sig) return fail("the signature can't be read");
    // Comparing the ids first gives a signature from another key its own message, before the file
    // is read.
    if (sig->id != key->id) return fail("the signature was made with another key");

    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(os_error_text(errno));
    bool signed_ok = false;
    if (sig->prehashed) {
        auto digest = blake2b_of(fd.get());
        if (!digest) return fail(std::move(digest.error()));
        // In this form the signed message is the 64 digest bytes, not the file.
        signed_ok = crypto_sign_verify_detached(sig->sig.data(), digest->data(), digest->size(),
                                                key->key.data()) == 0;
    } else {
        auto whole = verify_whole(fd.get(), *sig, *key);
        if (!whole) return fail(std::move(whole.error()));
        signed_ok = *whole;
    }
    if (!signed_ok) return fail("the signature doesn't match the file");

    // The order matters: the 64 signature bytes come first, then the comment without its prefix or
    // line ending. A comment of "v1" makes a 66-byte message.
    std::string global(reinterpret_cast<const char*>(sig->sig.data()), sig->sig.size());
    global += sig->trusted_comment;
    if (crypto_sign_verify_detached(sig->global_sig.data(),
                                    reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                    key->key.data()) != 0)
        return fail("the trusted comment's signature doesn't match");
    return {};
}

}  // namespace velmoran::minisign
