// data_import of a 1,000,000 x 10 CSV of mixed kinds (integers, numbers, money, percentages, dates,
// date-times, yes/no, text) through the command handler, beside the sqlite3 shell doing the same work
// its own way: .import --csv into a table created beforehand with the same types, then the same
// CREATE INDEX statements and the profile statements the import runs. The preview (data_pick) is not
// timed. While our import holds the store's lock, data_list is started again and again from the page's
// side and its latency is reported. Everything lies on tmpfs (/dev/shm).
//
// Peak RSS is this process's own (the shell runs as a child and is not counted); the CSV is written in
// small pieces so it is not part of the peak.
//
//   bench_import [ROWS]
#include <fmt/format.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "headless_core.h"
#include "sqlite_shell.h"
#include "stats.h"

namespace {

using namespace velmoran;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr const char* kHeader = "id,name,amount,price,share,day,stamp,flag,code,note\n";

void write_csv(const fs::path& path, std::size_t rows) {
    std::ofstream out(path, std::ios::binary);
    out << kHeader;
    std::string chunk;
    for (std::size_t i = 0; i < rows; ++i) {
        chunk += fmt::format(
            "{},name {},{}.{},${}.{:02},{}%,2024-{:02}-{:02},2024-03-{:02} {:02}:{:02}:{:02},{},{},{}\n", i,
            i % 1000, i % 100'000, i % 100, i % 500, i % 100, i % 100, i % 12 + 1, i % 28 + 1, i % 28 + 1,
            i % 24, i % 60, (i * 7) % 60, i % 2 ? "yes" : "no", i % 50, i % 3 ? "plain" : "with more words");
        if (chunk.size() > (1 << 20)) {
            out << chunk;
            chunk.clear();
        }
    }
    out << chunk;
}

// The statements the profile and the index steps run for these ten columns, as the shell runs them.
std::string shell_script(const fs::path& csv) {
    std::string script =
        "CREATE TABLE t (id INTEGER, name TEXT, amount REAL, price REAL, share REAL, day TEXT, stamp TEXT, "
        "flag INTEGER, code INTEGER, note TEXT);\n";
    script += fmt::format(".import --csv --skip 1 '{}' t\n", csv.string());
    script += ".mode list\n.output /dev/null\n";
    script += "CREATE INDEX t__day ON t (day);\nCREATE INDEX t__stamp ON t (stamp);\n";
    const char* columns[] = {"id",  "name",  "amount", "price", "share",
                             "day", "stamp", "flag",   "code",  "note"};
    for (const char* c : columns)
        script += fmt::format("SELECT COUNT(\"{0}\"), COUNT(DISTINCT \"{0}\") FROM t;\n", c);
    for (const char* c : {"id", "amount", "price", "share", "code"})
        script += fmt::format("SELECT MIN(\"{0}\"), MAX(\"{0}\"), AVG(\"{0}\"), SUM(\"{0}\") FROM t;\n", c);
    for (const char* c : {"day", "stamp"})
        script += fmt::format("SELECT MIN(\"{0}\"), MAX(\"{0}\") FROM t;\n", c);
    for (const char* c : {"name", "flag", "note", "code"})
        script += fmt::format(
            "SELECT \"{0}\", COUNT(*) AS n FROM t WHERE \"{0}\" IS NOT NULL GROUP BY \"{0}\" ORDER BY n DESC "
            "LIMIT "
            "12;\n",
            c);
    return script;
}

long peak_rss_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss * 1024L;
}

std::string call_waiting(bench::HeadlessCore& core, std::string_view name, std::string payload) {
    std::promise<framework::Reply> replied;
    auto reply = replied.get_future();
    core.start(name, std::move(payload), [&](framework::Reply r) { replied.set_value(std::move(r)); });
    framework::Reply r = reply.get();
    if (r.kind == framework::Reply::Kind::Error)
        throw std::runtime_error(std::string(name) + " was refused: " + r.text);
    return std::move(r.text);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const fs::path root = bench::make_folder("/dev/shm", "bench-import");
    const fs::path csv = root / "mixed.csv";
    write_csv(csv, rows);
    const auto file_bytes = static_cast<double>(fs::file_size(csv));

    double ours_ms = 0;
    std::vector<double> list_ms;
    {
        bench::HeadlessCore core(root / "data");
        core.dialogs().queue_answer(std::vector<fs::path>{csv});
        const std::string picked = call_waiting(core, "data_pick", "{}");
        const auto at = picked.find("\"token\":\"");
        const std::string token = picked.substr(at + 9, 24);

        std::promise<framework::Reply> imported;
        auto done = imported.get_future();
        const auto start = Steady::now();
        core.start("data_import", fmt::format(R"({{"token":"{}","name":"bench","sheets":[]}})", token),
                   [&](framework::Reply r) { imported.set_value(std::move(r)); });
        // data_list from the page while the import writes: it waits for the store's lock.
        while (done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
            const auto asked = Steady::now();
            (void)call_waiting(core, "data_list", "{}");
            list_ms.push_back(bench::ms_since(asked));
        }
        framework::Reply reply = done.get();
        ours_ms = bench::ms_since(start);
        if (reply.kind == framework::Reply::Kind::Error) {
            std::fprintf(stderr, "data_import was refused: %s\n", reply.text.c_str());
            return 1;
        }
    }
    const long peak = peak_rss_bytes();

    const fs::path script = root / "shell.sql";
    bench::write_file(script, shell_script(csv));
    const double shell_ms = bench::run_shell(root / "shell.sqlite", script);

    std::printf("rows %zu, file %.1f MB\n", rows, file_bytes / 1e6);
    bench::print({{"data_import (without the preview)", ours_ms, shell_ms,
                   fmt::format("peak RSS {:.2f}x file", peak / file_bytes), "<= 1.5x shell, RSS <= 3x"}});
    if (!list_ms.empty())
        std::printf("data_list during the import: %zu calls, p50 %.1f ms, max %.1f ms\n", list_ms.size(),
                    bench::percentile(list_ms, 0.5), bench::percentile(list_ms, 1.0));
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
