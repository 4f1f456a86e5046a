// support.h: what the data store tests share: raw SQL on a data.sqlite file (the store tests' RawFile),
// the headless app on a manual clock with its data store, and rows seeded as the importers write them.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "data/store/store.h"
#include "framework/clock.h"
#include "store/support.h"
#include "support/test_app.h"

namespace velmoran::datastore_test {

namespace fs = std::filesystem;
using data::store::DataStore;
using store_test::RawFile;
using testing::TempDir;

// The whole app on a manual clock; the data commands are called by name as the frontend calls them.
struct App : store_test::App {
    std::future<framework::Reply> start(std::string_view name, std::string_view payload) {
        return app.start(name, framework::Payload::json_text(std::string(payload)));
    }
    DataStore& store() { return *app.app().state<DataStore>(); }
    fs::path file() { return store().path; }
    // A second connection to the file, for seeding what other commands write and looking at the rows.
    RawFile raw() { return RawFile(file()); }
    void advance(std::int64_t ms) { clock->advance(std::chrono::milliseconds(ms)); }
};

}  // namespace velmoran::datastore_test
