// Attaching and storing files through the command handler, each beside the standard tools doing the
// same reading and copying in one run:
//
//  - attachments_pick of ten files (a 20-page PDF, a 1 MB docx, a 1,000-row xlsx, a csv, a 20 MiB PNG,
//    five text files), beside pdftotext, `unzip -p | wc -c` for the docx and the xlsx, `base64 -w0` for the
//    picture, cat for the csv and the text files, and cp for the four copies kept (pdf, docx, xlsx, csv).
//    Target: at most 1.3x their summed time.
//  - document_store of 200 MiB through lib::dispatch_command, beside cp of the same file. Target: at
//    most 1.5x.
//
// Both sides run once to warm the page cache, then alternate; the medians are compared.
//
//   bench_attachments [RUNS] [pick|store]     (default 5 runs of each side, both parts)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data/docs/pdf.h"
#include "stats.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

extern char** environ;

namespace {

using namespace velmoran;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr int kDefaultRuns = 5;
constexpr double kPickTarget = 1.3;
constexpr double kStoreTarget = 1.5;
constexpr std::size_t kStoreBytes = 200ull * 1024 * 1024;

const char* const kPicked[] = {"report.pdf", "memo.docx", "sales.xlsx", "table.csv", "photo.png",
                               "notes0.md",  "notes1.md", "notes2.md",  "notes3.md", "notes4.md"};

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_attachments: %s\n", why.c_str());
    std::exit(2);
}

double median(std::vector<double> values) {
    return bench::percentile(std::move(values), 0.5);
}

double seconds_since(Steady::time_point started) {
    return std::chrono::duration<double>(Steady::now() - started).count();
}

// Runs `sh -c script` with its output thrown away and gives the wall time.
double run_shell(const std::string& script) {
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto started = Steady::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "sh", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
        die("cannot run sh");
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double took = seconds_since(started);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the reference failed: " + script);
    return took;
}

// What the reference tools do for the same ten files, one after the other as the command does.
std::string reference_script(const fs::path& files, const fs::path& copies) {
    const std::string f = files.string() + "/";
    const std::string c = copies.string();
    return "set -e; rm -rf " + c + "; mkdir -p " + c + "; pdftotext " + f + "report.pdf -; unzip -p " + f +
           "memo.docx | wc -c; unzip -p " + f + "sales.xlsx | wc -c; cat " + f + "table.csv; base64 -w0 " +
           f + "photo.png; cat " + f + "notes0.md " + f + "notes1.md " + f + "notes2.md " + f + "notes3.md " +
           f + "notes4.md; cp " + f + "report.pdf " + f + "memo.docx " + f + "sales.xlsx " + f +
           "table.csv " + c;
}

double run_pick(testing::TestApp& app, const fs::path& files) {
    std::vector<fs::path> chosen;
    for (const char* name : kPicked)
        chosen.push_back(files / name);
    app.dialogs().queue_answer(chosen);
    const auto started = Steady::now();
    const std::string reply = app.invoke("attachments_pick");
    const double took = seconds_since(started);
    if (!reply.starts_with("[{") || reply.find(R"("error":")") != std::string::npos)
        die("attachments_pick: " + reply.substr(0, 400));
    std::error_code ec;
    fs::remove_all(app.app().paths().data_dir / "attachments", ec);
    return took;
}

double run_store(testing::TestApp& app, const std::string& body) {
    framework::Payload payload = framework::Payload::bytes(framework::Bytes(body.begin(), body.end()));
    framework::Headers headers;
    headers.add("x-name", "big.pdf");
    const auto started = Steady::now();
    const framework::Reply reply = app.call("document_store", std::move(payload), std::move(headers));
    const double took = seconds_since(started);
    if (reply.kind != framework::Reply::Kind::Json) die("document_store: " + testing::describe(reply));
    std::error_code ec;
    fs::remove_all(app.app().paths().data_dir / "documents", ec);
    return took;
}

void report(const char* ours_name, const std::vector<double>& ours, const char* reference_name,
            const std::vector<double>& reference, double ratio, double target) {
    std::printf("%-26s median %.1f ms (min %.1f)\n", ours_name, median(ours) * 1000,
                *std::min_element(ours.begin(), ours.end()) * 1000);
    std::printf("%-26s median %.1f ms (min %.1f)\n", reference_name, median(reference) * 1000,
                *std::min_element(reference.begin(), reference.end()) * 1000);
    std::printf("ratio %.2fx (target <= %.1fx): %s\n", ratio, target, ratio <= target ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRuns;
    const std::string only = argc > 2 ? argv[2] : "";
    bool met = true;
    testing::TempDir work;
    const fs::path files = work / "files";
    (void)run_shell("/usr/bin/python3 " VELMORAN_BENCH_DIR "/attachments_files.py " + files.string());
    testing::TestApp app;
    // The bench is not beside the PDF helper, as the app is.
    auto pdf = data::docs::pdf_reader_settings();
    pdf.helper = VELMORAN_PDF_HELPER;
    data::docs::set_pdf_reader_settings(std::move(pdf));

    if (only.empty() || only == "pick") {
        const std::string reference = reference_script(files, work / "copies");
        (void)run_pick(app, files);
        (void)run_shell(reference);
        std::vector<double> picks, tools;
        for (int i = 0; i < runs; ++i) {
            picks.push_back(run_pick(app, files));
            tools.push_back(run_shell(reference));
        }
        const double pick_ratio = median(picks) / median(tools);
        report("attachments_pick (10)", picks, "pdftotext, unzip, base64..", tools, pick_ratio, kPickTarget);
        met = met && pick_ratio <= kPickTarget;
    }
    if (!only.empty() && only != "store") return met ? 0 : 1;

    const std::string body(kStoreBytes, 'd');
    {
        std::ofstream out(work / "big.pdf", std::ios::binary);
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
    }
    const std::string copy = "cp " + (work / "big.pdf").string() + " " + (work / "copy.pdf").string();
    auto run_copy = [&] {
        fs::remove(work / "copy.pdf");
        return run_shell(copy);
    };
    (void)run_store(app, body);
    (void)run_copy();
    std::vector<double> stores, copies;
    for (int i = 0; i < runs; ++i) {
        stores.push_back(run_store(app, body));
        copies.push_back(run_copy());
    }
    const double store_ratio = median(stores) / median(copies);
    report("document_store (200 MiB)", stores, "cp", copies, store_ratio, kStoreTarget);
    return met && store_ratio <= kStoreTarget ? 0 : 1;
}
