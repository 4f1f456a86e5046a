// secret_schema.h: the schema under which the credential store layer keeps its items, for benches that
// read the same items straight through libsecret.
#pragma once
#include <libsecret/secret.h>

namespace velmoran::bench {

// Items are matched by their two attributes only.
inline const SecretSchema* secret_schema() {
    static const SecretSchema s = {"com.velmoran.Credential",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, {}}},
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

}  // namespace velmoran::bench
