// support.h: what the store tests share: a temporary folder, raw SQL on a store file (to build the files
// of earlier versions and to look at what the store wrote), and a test app on a manual clock.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/clock.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace velmoran::store_test {

namespace fs = std::filesystem;

using testing::TempDir;

// A connection of its own to a store file, as another program (or an older build) would open it.
class RawFile {
public:
    explicit RawFile(const fs::path& file) {
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK)
            throw std::runtime_error("cannot open " + file.string());
    }
    ~RawFile() { sqlite3_close(db_); }
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;

    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::string message = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(message + " in: " + sql);
        }
    }
    // Every row of a query, each row its columns joined with "|" (NULL as "NULL").
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i) row += '|';
                const auto* text = sqlite3_column_text(stmt, i);
                row += text ? reinterpret_cast<const char*>(text) : "NULL";
            }
            out.push_back(row);
        }
        sqlite3_finalize(stmt);
        return out;
    }
    std::string one(const std::string& sql) {
        auto all = rows(sql);
        return all.empty() ? "<no row>" : all.front();
    }

private:
    sqlite3* db_ = nullptr;
};

// A store opened on a fresh file in its own folder, on a clock the test moves.
struct OpenStore {
    TempDir dir;
    fs::path file = dir.path() / "velmoran.db";
    framework::ManualClock clock;
    std::unique_ptr<store::Db> db;

    OpenStore() {
        auto connection = store::open_database(file);
        if (!connection) throw std::runtime_error(connection.error().message);
        db = std::make_unique<store::Db>(std::move(*connection), clock);
    }
};

// The whole app on a manual clock; commands are called by name exactly as the frontend calls them.
struct App {
    std::shared_ptr<framework::ManualClock> clock = std::make_shared<framework::ManualClock>();
    testing::TestApp app{testing::TestApp::Options{{}, clock, 0}};

    std::string invoke(std::string_view name, std::string_view payload = "{}") {
        return app.invoke(name, payload);
    }
    std::string invoke_error(std::string_view name, std::string_view payload = "{}") {
        return app.invoke_error(name, payload);
    }
    store::Db& db() { return *app.app().state<store::Db>(); }
    fs::path file() const {
        return const_cast<testing::TestApp&>(app).app().paths().data_dir / "velmoran.db";
    }
    // Leaves the store's lock poisoned, as a holder that failed half-way does.
    void poison() {
        try {
            (void)db().with(
                [](store::Connection&) -> int { throw std::runtime_error("failed while holding the lock"); });
        } catch (const std::runtime_error&) {
        }
    }
};

}  // namespace velmoran::store_test
