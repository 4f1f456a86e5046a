#include "base/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "base/hex.h"

namespace velmoran::sha256 {
namespace {

// SHA-256 is built into every OpenSSL and needs nothing that can run out but memory; a failure here
// means a broken library, and a digest that silently came out wrong would pass a bad archive or sign
// a request with garbage, so there is no way on.
void check(int openssl_result) {
    if (openssl_result != 1) std::abort();
}

}  // namespace

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) std::abort();
    check(EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr));
}

Hasher::~Hasher() {
    EVP_MD_CTX_free(ctx_);
}

void Hasher::update(std::string_view bytes) {
    check(EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()));
}

std::string Hasher::digest() {
    std::string out(kDigestSize, '\0');
    unsigned int size = 0;
    check(EVP_DigestFinal_ex(ctx_, reinterpret_cast<unsigned char*>(out.data()), &size));
    return out;
}

std::string Hasher::hex_digest() {
    return hex::encode(digest());
}

std::string digest(std::string_view bytes) {
    Hasher hasher;
    hasher.update(bytes);
    return hasher.digest();
}

std::string hex_digest(std::string_view bytes) {
    return hex::encode(digest(bytes));
}

}  // namespace velmoran::sha256
