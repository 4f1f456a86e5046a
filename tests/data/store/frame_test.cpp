// The data command frame: the store work on the blocking pool under the one lock, the poisoned lock,
// concurrent commands, strict row reads, and the blocking-task form's failure texts.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "commands/data.h"
#include "data/store/support.h"
#include "json/writer.h"

namespace velmoran::datastore_test {
namespace {

namespace asio = boost::asio;
using commands::data::run_blocking_task;
using commands::data::with_store;
using velmoran::store::Connection;

// Starts the task on the app's runtime and blocks the calling thread until it ends. get() rethrows
// an exception that escaped the coroutine, which EXPECT_THROW relies on further down. Call it from
// the test's own thread, because a runtime worker blocked here could be the one the task needs.
template <class T>
T run(App& app, asio::awaitable<T> task) {
    return asio::co_spawn(app.app.app().runtime().executor(), std::move(task), asio::use_future).get();
}

TEST(DataFrame, StoreWorkRunsOffTheAwaitingWorkerAndGivesTheEnginesTextAfterThePrefix) {
    App app;
    std::thread::id awaiting;
    std::thread::id working;
    // The coroutine reaches its captures through this lambda object, so the lambda has to be a
    // named local that outlives run(). A temporary would be gone by the time the body resumed.
    auto task = [&]() -> asio::awaitable<Result<std::int64_t>> {
        awaiting = std::this_thread::get_id();
        co_return co_await with_store(app.app.app(), app.store(), [&](Connection& c) -> Result<std::int64_t> {
            // Recorded before the query, so the thread is known even though the work fails on the
            // next line.
            working = std::this_thread::get_id();
            // Preparing fails on the unknown column, and TRY returns that error from the lambda
            // before the read below is reached.
            auto stmt = TRY(c.prepare("SELECT no_such_column FROM x_datasets"));
            return stmt.int64(0);
        });
    };
    auto outcome = run(app, task());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "data storage error: no such column: no_such_column");
    // A default id stands for no thread. Without this check the next one would also pass if the
    // work had never run.
    EXPECT_NE(working, std::thread::id());
    EXPECT_NE(working, awaiting);
}

TEST(DataFrame, AUnitOfWorkThatThrowsPoisonsTheLockForEveryStoreCommand) {
    App app;
    {
        auto raw = app.raw();
        raw.exec("INSERT INTO x_datasets (id, name, created_at, updated_at) VALUES (1, 'd', 1, 1)");
    }
    // The exception comes out of with_store unchanged instead of turning into an error result, and
    // it leaves the lock poisoned for the calls below.
    EXPECT_THROW(
        run(app, with_store(app.app.app(), app.store(),
                            [](Connection&) -> Result<void> { throw std::runtime_error("half-way"); })),
        std::runtime_error);
    // Each payload must pass its command's own argument checks, or the answer would be about the
    // argument and not about the store.
    const std::pair<std::string_view, std::string_view> calls[] = {
        {"data_list", "{}"},
        {"data_rename", R"({"id":1,"name":"n"})"},
        {"data_local_only", R"({"id":1,"on":true})"},
        {"data_delete", R"({"id":1})"},
        {"data_delete_table", R"({"tableId":1})"},
        {"data_describe_column", R"({"tableId":1,"position":0})"},
        {"data_note_add", R"({"datasetId":1,"text":"t","origin":"user"})"},
        {"data_note_update", R"({"id":1,"text":"t"})"},
        {"data_note_delete", R"({"id":1})"},
        {"data_model_save", R"({"datasetId":1,"name":"m","kind":"k","target":"t","spec":1,"metrics":1})"},
        {"data_model_delete", R"({"id":1})"},
        {"data_chat_set", R"({"conversationId":"c","sources":{}})"},
        {"data_chat_get", R"({"conversationId":"c"})"},
        {"data_chat_prune", R"({"keep":[]})"},
    };
    for (const auto& [name, payload] : calls)
        EXPECT_EQ(app.invoke_error(name, payload), "data storage is unavailable") << name;
    // Checks that need no store still answer with their own sentences.
    EXPECT_EQ(app.invoke_error("data_rename", R"({"id":1,"name":" "})"), "A name can't be empty");
    // Read through a separate raw connection, which the poisoned lock doesn't stop. Row 1 is still
    // there as 'd', so neither the rename nor the delete above got through.
    EXPECT_EQ(app.raw().one("SELECT name FROM x_datasets"), "d");
}

TEST(DataFrame, CommandsSentTogetherWaitForTheLockAndBothAnswer) {
    App app;
    {
        auto raw = app.raw();
        raw.exec("INSERT INTO x_datasets (id, name, created_at, updated_at) VALUES (1, 'd', 1, 1)");
    }
    std::future<framework::Reply> first, second;
    {
        // Holding the lock while both commands start means neither can finish its store work
        // before the other is sent. The block must end before the futures are waited on, since the
        // commands can't answer while the lock is held here.
        auto held = app.store().conn->lock();
        ASSERT_TRUE(held);
        first = app.start("data_note_add", R"({"datasetId":1,"text":"one","origin":"user"})");
        second = app.start("data_note_add", R"({"datasetId":1,"text":"two","origin":"model"})");
    }
    const std::string a = testing::describe(first.get());
    const std::string b = testing::describe(second.get());
    EXPECT_NE(a.find("\"datasetId\":1"), std::string::npos) << a;
    EXPECT_NE(b.find("\"datasetId\":1"), std::string::npos) << b;
    // Either command may get the lock first, so the rows are sorted by text and not by id.
    EXPECT_EQ(app.raw().rows("SELECT text FROM x_notes ORDER BY text"),
              (std::vector<std::string>{"one", "two"}));
}

TEST(DataFrame, RowsAreReadStrictly) {
    App app;
    {
        auto raw = app.raw();
        // SQLite keeps text that doesn't look like a number as text even in an INTEGER column, so
        // 'soon' is stored and the fault only shows when the row is read.
        raw.exec("INSERT INTO x_datasets (id, name, created_at, updated_at) VALUES (1, 'd', 'soon', 1)");
    }
    EXPECT_EQ(app.invoke_error("data_list"),
              "data storage error: Invalid column type Text at index: 4, name: created_at");
}

TEST(DataFrame, BlockingTasksAreNumberedAndTheirExceptionsBecomeTaskTexts) {
    App app;
    // A plain success comes first. It takes a task number too, which the lower bound on the id
    // below depends on.
    auto ok = run(app, run_blocking_task(app.app.app(), [] { return Result<int>(7); }));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 7);

    auto thrown = run(app, run_blocking_task(app.app.app(), []() -> Result<int> {
                          throw std::runtime_error("bad \"quote\" \\ end\n\x01");
                      }));
    ASSERT_FALSE(thrown);
    std::smatch match;
    const std::string text = thrown.error().message;
    ASSERT_TRUE(std::regex_match(
        text, match, std::regex(R"(task (\d+) panicked with message "bad \\"quote\\" \\\\ end\\n\\u\{1\}")")))
        << text;
    const auto id = std::stoull(match[1].str());
    // A lower bound, not an exact number, leaves room for blocking tasks the app ran itself.
    EXPECT_GE(id, 2u);

    // A thrown int carries no message, so the text stops after "panicked". If the task before was
    // number 2, this one must be 3, so no other blocking task may be started between the two.
    auto odd = run(app, run_blocking_task(app.app.app(), []() -> Result<int> { throw 42; }));
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message, "task " + std::to_string(id + 1) + " panicked");
}

TEST(DataStoreOps, TableNamesFollowTheOrderOfTheDatasetsGiven) {
    TempDir dir;
    auto connection = DataStore::open(dir.path() / "data.sqlite");
    ASSERT_TRUE(connection);
    {
        RawFile raw(dir.path() / "data.sqlite");
        raw.exec(
            "INSERT INTO x_datasets (id, name, created_at, updated_at) VALUES (1, 'a', 0, 0), (2, 'b', 0, 0);"
            "INSERT INTO x_tables (id, dataset_id, sql_name, label, source, created_at) VALUES "
            "(1, 1, 't_one', 'l', 's', 0), (2, 2, 't_two', 'l', 's', 0), (3, 1, 't_three', 'l', 's', 0)");
    }
    // Dataset 2 comes first and gives t_two, 99 has no tables and adds nothing without failing,
    // and 1 gives t_one and then t_three. Sorting by table id alone would have put t_one first.
    auto names = DataStore::table_names(*connection, {2, 99, 1});
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"t_two", "t_one", "t_three"}));
}

TEST(DataStoreOps, QuoteIdentDoublesInnerQuotes) {
    EXPECT_EQ(data::store::quote_ident("plain"), "\"plain\"");
    // The three inner quotes become six, and the outer pair makes eight in all.
    EXPECT_EQ(data::store::quote_ident("a\"b\"\""), "\"a\"\"b\"\"\"\"\"");
    EXPECT_EQ(data::store::quote_ident(""), "\"\"");
}

TEST(DataStoreOps, JsonTextParsesIntoSortedValuesOrNull) {
    struct Case {
        std::string_view text;
        std::string_view written;
    };
    // In the first case the repeated key b keeps its last value, 4, and keys are sorted at both
    // levels. Empty text, cut-off text and a second value after the first all give null, so the
    // result can't be told apart from a literal null.
    const Case cases[] = {
        {R"( {"b":1,"a":{"d":2,"c":3},"b":4} )", R"({"a":{"c":3,"d":2},"b":4})"},
        {"[1, 2.5, \"x\"]", "[1,2.5,\"x\"]"},
        {"", "null"},
        {"{}", "{}"},
        {"{} {}", "null"},
        {"{\"a\":1", "null"},
        {"null", "null"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(json::to_text(data::store::parse_json_or_null(c.text)), c.written) << c.text;
}

}  // namespace
}  // namespace velmoran::datastore_test
