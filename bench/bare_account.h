// bare_account.h: the benches' reference for account website calls, the least the work needs done
// directly: the credential store's item read through libsecret with the schema the credential store layer
// uses, and one libcurl easy handle (connections kept alive) to the account website fake.
#pragma once
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "account/account.h"
#include "secret_schema.h"
#include "support/account_site.h"

namespace velmoran::bench {

class BareAccountClient {
public:
    BareAccountClient(const account::Website& website, std::string service)
        : service_(std::move(service)), curl_(curl_easy_init()) {
        const std::string connect = std::string(testing::AccountSite::kHost) +
                                    ":443:127.0.0.1:" + std::to_string(website.pins.at(0).connect_port);
        connect_to_ = curl_slist_append(nullptr, connect.c_str());
        curl_easy_setopt(curl_, CURLOPT_CONNECT_TO, connect_to_);
        curl_blob ca{const_cast<char*>(website.extra_ca_pem.data()), website.extra_ca_pem.size(),
                     CURL_BLOB_COPY};
        curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, &ca);
        // The body is received and dropped: our side reads it too.
        curl_easy_setopt(
            curl_, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
        curl_easy_setopt(curl_, CURLOPT_USERAGENT, "Velmoran/0.3.0");
    }
    ~BareAccountClient() {
        curl_slist_free_all(connect_to_);
        curl_easy_cleanup(curl_);
    }
    BareAccountClient(const BareAccountClient&) = delete;
    BareAccountClient& operator=(const BareAccountClient&) = delete;

    // The device token, read anew.
    std::string token() {
        GError* error = nullptr;
        SecretValue* value =
            secret_password_lookup_binary_sync(secret_schema(), nullptr, &error, "service", service_.c_str(),
                                               "account", "account:device_token", nullptr);
        if (error) fail(error->message);
        if (!value) fail("no device token stored");
        // The length is known only once the bytes have been asked for.
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::string out(bytes, length);
        secret_value_unref(value);
        return out;
    }

    // A GET, or a POST of a JSON `body`, with the bearer token; the answer's status.
    long call(const std::string& url, const std::string& token, const std::string* body = nullptr) {
        const std::string auth = "Authorization: Bearer " + token;
        curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
        if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        if (body)
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body->c_str());
        else
            curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        const CURLcode code = curl_easy_perform(curl_);
        curl_slist_free_all(headers);
        if (code != CURLE_OK) fail(curl_easy_strerror(code));
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

private:
    [[noreturn]] static void fail(const char* why) {
        std::fprintf(stderr, "bare account client: %s\n", why);
        std::exit(2);
    }

    std::string service_;
    CURL* curl_;
    curl_slist* connect_to_ = nullptr;
};

}  // namespace velmoran::bench
