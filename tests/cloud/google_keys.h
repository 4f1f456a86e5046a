// google_keys.h: real keys for the Google tests, made by the openssl command line once per test process, and
// key files built from them the way Google writes them.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "json/value.h"
#include "json/writer.h"

namespace velmoran::google::test {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Runs a shell command and gives its standard output; a failing command fails the test.
inline std::string run(const std::string& command, std::string_view input = {}) {
    std::string out;
    std::filesystem::path in_file;
    std::string full = command;
    if (!input.empty()) {
        in_file = std::filesystem::temp_directory_path() /
                  fmt::format("velmoran-google-in-{}-{}", ::getpid(), rand());
        write_file(in_file, input);
        full += " < " + in_file.string();
    }
    FILE* pipe = ::popen(full.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "could not run " << command;
        return out;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    const int status = ::pclose(pipe);
    if (!in_file.empty()) std::filesystem::remove(in_file);
    EXPECT_EQ(status, 0) << command;
    return out;
}

struct Keys {
    std::filesystem::path dir;
    std::string rsa_pkcs8_pem;  // "-----BEGIN PRIVATE KEY-----"
    std::string rsa_pkcs8_der;
    std::string rsa_pkcs1_pem;         // "-----BEGIN RSA PRIVATE KEY-----"
    std::string ec_pkcs8_pem;          // an EC key, also in PKCS#8 form
    std::filesystem::path rsa_public;  // PEM of the RSA key's public half
};

inline const Keys& keys() {
    static const Keys made = [] {
        Keys k;
        std::string pattern = (std::filesystem::temp_directory_path() / "velmoran-google-XXXXXX").string();
        k.dir = ::mkdtemp(pattern.data());
        const std::string d = k.dir.string();
        // A key whose DER length leaves one byte over a multiple of three, so that its base64 ends in
        // "==" and a test can set the bits after the last byte.
        for (int attempt = 0; attempt < 30; ++attempt) {
            run(fmt::format(
                "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out {}/rsa.pem 2>/dev/null",
                d));
            run(fmt::format("openssl pkcs8 -topk8 -nocrypt -in {0}/rsa.pem -outform DER -out {0}/rsa.der",
                            d));
            if (std::filesystem::file_size(k.dir / "rsa.der") % 3 == 1) break;
        }
        run(fmt::format("openssl pkey -in {0}/rsa.pem -traditional -out {0}/rsa1.pem", d));
        run(fmt::format("openssl pkey -in {0}/rsa.pem -pubout -out {0}/rsa.pub", d));
        run(fmt::format("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out {}/ec.pem", d));
        k.rsa_pkcs8_pem = read_file(k.dir / "rsa.pem");
        k.rsa_pkcs8_der = read_file(k.dir / "rsa.der");
        k.rsa_pkcs1_pem = read_file(k.dir / "rsa1.pem");
        k.ec_pkcs8_pem = read_file(k.dir / "ec.pem");
        k.rsa_public = k.dir / "rsa.pub";
        static const auto* leftover = new std::filesystem::path(k.dir);  // outlives every destructor
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(*leftover, ignored);
        });
        return k;
    }();
    return made;
}

// A key file as Google issues it, with the members given (none left out unless asked).
inline std::string key_file(json::Object members) {
    return json::to_pretty_text(json::Value(std::move(members)));
}

inline json::Object good_members(std::string_view pem) {
    return json::Object{
        {"type", "service_account"},
        {"project_id", "velmoran-test"},
        {"private_key_id", "0123abcd"},
        {"private_key", pem},
        {"client_email", "runner@velmoran-test.iam.gserviceaccount.com"},
        {"client_id", "1234567890"},
        {"token_uri", "https://oauth2.googleapis.com/token"},
    };
}

}  // namespace velmoran::google::test
