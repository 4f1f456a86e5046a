// sha256.h: SHA-256, fed in pieces (an archive as it downloads) or at once (a request to sign, a
// sign-in challenge).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace velmoran::sha256 {

inline constexpr std::size_t kDigestSize = 32;

class Hasher {
public:
    Hasher();
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void update(std::string_view bytes);
    // The digest of everything fed so far, as kDigestSize raw bytes or as lower-case hexadecimal. Either
    // ends the hasher: feed it nothing more afterwards.
    std::string digest();
    std::string hex_digest();

private:
    evp_md_ctx_st* ctx_;
};

// The digest of `bytes` in one step, raw or as lower-case hexadecimal.
std::string digest(std::string_view bytes);
std::string hex_digest(std::string_view bytes);

}  // namespace velmoran::sha256
