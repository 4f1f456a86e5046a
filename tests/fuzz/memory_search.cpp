// Memory search terms from the frontend become an FTS5 query. Whatever the terms hold, the query must
// parse: a syntax error here would mean a term escaped its phrase. Terms are the input's lines, kept
// only when the input is valid UTF-8, as a JSON string always is.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "store/memory.h"

namespace {

sqlite3* index_db() {
    static sqlite3* db = [] {
        sqlite3* handle = nullptr;
        sqlite3_open(":memory:", &handle);
        sqlite3_exec(handle,
                     "CREATE VIRTUAL TABLE memories_fts USING fts5(text, tokenize='porter unicode61');"
                     "INSERT INTO memories_fts(text) VALUES ('don''t e-mail the caf\xc3\xa9 near 42');",
                     nullptr, nullptr, nullptr);
        return handle;
    }();
    return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096 || !velmoran::utf8::is_valid({reinterpret_cast<const char*>(data), size})) return 0;
    std::vector<std::string> terms(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n')
            terms.emplace_back();
        else
            terms.back() += static_cast<char>(data[i]);
    }
    const auto query = velmoran::memory::search_query(terms);
    if (!query) return 0;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(index_db(), "SELECT rowid FROM memories_fts WHERE memories_fts MATCH ?1", -1, &stmt,
                       nullptr);
    sqlite3_bind_text(stmt, 1, query->data(), static_cast<int>(query->size()), SQLITE_TRANSIENT);
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW)
        rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) {
        std::fprintf(stderr, "query refused: %s\n%s\n", sqlite3_errmsg(index_db()), query->c_str());
        std::abort();
    }
    sqlite3_finalize(stmt);
    return 0;
}
