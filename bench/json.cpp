// Our JSON engine beside RapidJSON's DOM and simdjson's DOM on the same inputs, made here from a fixed
// seed: a large chat request body with a base64 image, a query result of 50,000 rows, and the small
// payloads the IPC layer reads by the thousand. After the timings a table prints MB/s, our time over
// RapidJSON's and the heap each engine asks for.
//
// Allocations are counted by the replaced global operator new below. RapidJSON's default allocator
// calls malloc, not new, so its figures come from a second run of the same allocator over a counting
// base allocator; its timings always use the default one.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"

// ---- heap accounting ---------------------------------------------------------------------------
//
// Every block carries its size in a 16-byte header so that unsized deletes can keep the live total.
// The benchmark runs on one thread, so plain counters are enough and cost next to nothing.

namespace heap {

struct Totals {
    std::uint64_t blocks = 0;
    std::uint64_t bytes = 0;
    std::uint64_t live = 0;
    std::uint64_t peak = 0;
};
Totals totals;

constexpr std::size_t kHeader = 16;

void* take(std::size_t size) {
    void* raw = std::malloc(size + kHeader);
    if (raw == nullptr) return nullptr;
    *static_cast<std::size_t*>(raw) = size;
    ++totals.blocks;
    totals.bytes += size;
    totals.live += size;
    totals.peak = std::max(totals.peak, totals.live);
    return static_cast<char*>(raw) + kHeader;
}

void give(void* p) {
    if (p == nullptr) return;
    void* raw = static_cast<char*>(p) - kHeader;
    totals.live -= *static_cast<std::size_t*>(raw);
    std::free(raw);
}

// What happened on the heap between construction and `read()`; `peak` is above the live total at
// the start.
class Window {
public:
    Window() : start_(totals) { totals.peak = totals.live; }
    Totals read() const {
        return {totals.blocks - start_.blocks, totals.bytes - start_.bytes, 0, totals.peak - start_.live};
    }

private:
    Totals start_;
};

}  // namespace heap

void* operator new(std::size_t size) {
    if (void* p = heap::take(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = heap::take(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return heap::take(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return heap::take(size);
}
void operator delete(void* p) noexcept {
    heap::give(p);
}
void operator delete[](void* p) noexcept {
    heap::give(p);
}
void operator delete(void* p, std::size_t) noexcept {
    heap::give(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    heap::give(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    heap::give(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    heap::give(p);
}

namespace {

namespace json = velmoran::json;

// RapidJSON's default base allocator (malloc, realloc, free) with its blocks counted as above.
struct CountingCrtAllocator {
    [[maybe_unused]] static const bool kNeedFree = true;  // read by RapidJSON's templates
    void* Malloc(std::size_t size) { return size ? heap::take(size) : nullptr; }
    void* Realloc(void* original, std::size_t old_size, std::size_t new_size) {
        if (new_size == 0) {
            heap::give(original);
            return nullptr;
        }
        void* p = heap::take(new_size);
        if (original != nullptr) {
            std::memcpy(p, original, std::min(old_size, new_size));
            heap::give(original);
        }
        return p;
    }
    static void Free(void* p) { heap::give(p); }
};

constexpr unsigned kRapidFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;
using CountedDocument =
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<CountingCrtAllocator>,
                               CountingCrtAllocator>;

// ---- inputs ------------------------------------------------------------------------------------

// splitmix64: the same inputs on every machine and every run.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

private:
    std::uint64_t state_;
};

constexpr std::size_t kChatTextBytes = 10u << 20;   // prose spread over the messages
constexpr std::size_t kChatImageBytes = 20u << 20;  // the base64 data URL
constexpr std::size_t kChatMessageBytes = 48u << 10;
constexpr std::size_t kRows = 50'000;
constexpr std::size_t kPayloads = 4'096;

// Fragments of message text as they stand inside a JSON string: plain words, words in other scripts,
// and the escapes chat clients send (line breaks, tabs, quotes, Windows paths, \u forms with a
// surrogate pair).
constexpr std::string_view kFragments[] = {
    "the",
    "model",
    "answer",
    "function",
    "returns",
    "a",
    "list",
    "of",
    "values",
    "when",
    "called",
    "with",
    "context",
    "na\u00efve",
    "caf\u00e9",
    "Gr\u00fc\u00dfe",
    "\u65e5\u672c\u8a9e\u306e\u6587\u7ae0",
    "\u041f\u0440\u0438\u0432\u0435\u0442",
    "\u0645\u0631\u062d\u0628\u0627",
    "\U0001F600",
    "\\n\\n",
    "\\n- ",
    "\\t",
    "\\\"quoted\\\"",
    "C:\\\\Users\\\\dev\\\\notes.txt",
    "\\u00e9t\\u00e9",
    "\\ud83d\\ude80",
    "x = {\\\"k\\\": [1, 2]};",
};

void append_prose(std::string& out, Rng& rng, std::size_t bytes) {
    const std::size_t end = out.size() + bytes;
    while (out.size() < end) {
        out += kFragments[rng.below(std::size(kFragments))];
        out += ' ';
    }
}

std::string make_chat_body() {
    static constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static constexpr std::string_view kRoles[] = {"user", "assistant"};
    Rng rng(1);
    std::string out;
    out.reserve(kChatTextBytes + kChatImageBytes + (1u << 20));
    out += R"({"model":"gpt-4o","stream":true,"temperature":0.7,"max_tokens":4096,"messages":[)";
    out += R"({"role":"system","content":")";
    append_prose(out, rng, 4096);
    out += R"("})";
    for (std::size_t i = 0; out.size() < kChatTextBytes; ++i) {
        out += R"(,{"role":")";
        out += kRoles[i % 2];
        out += R"(","content":")";
        append_prose(out, rng, kChatMessageBytes / 2 + rng.below(kChatMessageBytes));
        out += R"("})";
    }
    out += R"(,{"role":"user","content":[{"type":"text","text":")";
    append_prose(out, rng, 2048);
    out += R"("},{"type":"image_url","image_url":{"url":"data:image/png;base64,)";
    for (std::size_t i = 0; i < kChatImageBytes; ++i)
        out += kBase64[rng.below(64)];
    out += R"(","detail":"high"}}]}]})";
    return out;
}

// One row of a query result; the same rows are written as text and kept as records.
struct Row {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string name;
    double score = 0;
    double ratio = 0;
    std::int64_t created_at = 0;
    std::string status;
    std::string country;
    double amount = 0;
    std::int64_t count = 0;
};

}  // namespace

template <>
struct velmoran::json::Describe<Row> {
    static constexpr auto record =
        json::record<Row>("Row", json::field("id", &Row::id), json::field("user_id", &Row::user_id),
                          json::field("name", &Row::name), json::field("score", &Row::score),
                          json::field("ratio", &Row::ratio), json::field("created_at", &Row::created_at),
                          json::field("status", &Row::status), json::field("country", &Row::country),
                          json::field("amount", &Row::amount), json::field("count", &Row::count));
};

namespace {

std::vector<Row> make_rows() {
    static constexpr std::string_view kNames[] = {"alice",  "bob",         "carol", "dmitri", "\u00e9mile",
                                                  "fatima", "g\u00fcnter", "hiro",  "ines",   "jo\u00e3o"};
    static constexpr std::string_view kStatus[] = {"active", "pending", "closed", "archived"};
    static constexpr std::string_view kCountry[] = {"DE", "FR", "JP", "BR", "US", "IN", "EG"};
    Rng rng(2);
    std::vector<Row> rows(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
        Row& r = rows[i];
        r.id = static_cast<std::int64_t>(i + 1);
        r.user_id = static_cast<std::int64_t>(rng.below(1'000'000));
        r.name = std::string(kNames[rng.below(std::size(kNames))]) + std::to_string(rng.below(1000));
        r.score = static_cast<double>(rng.below(10'000)) / 8.0 + 0.5;  // short exact binary fractions
        r.ratio = rng.unit();                                          // full 17-digit doubles
        r.created_at = 1'700'000'000 + static_cast<std::int64_t>(rng.below(50'000'000));
        r.status = kStatus[rng.below(std::size(kStatus))];
        r.country = kCountry[rng.below(std::size(kCountry))];
        r.amount = -static_cast<double>(rng.below(1'000'000) * 100 + 1 + rng.below(99)) / 100.0;
        r.count = static_cast<std::int64_t>(rng.below(100));
    }
    return rows;
}

void append_number(std::string& out, auto v) {
    char buf[32];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// The rows as a database layer would send them, written without our writer so that a fault there
// cannot shape the input.
std::string rows_text(const std::vector<Row>& rows) {
    std::string out = "[";
    for (const Row& r : rows) {
        if (out.size() > 1) out += ',';
        out += R"({"id":)";
        append_number(out, r.id);
        out += R"(,"user_id":)";
        append_number(out, r.user_id);
        out += R"(,"name":")" + r.name;
        out += R"(","score":)";
        append_number(out, r.score);
        out += R"(,"ratio":)";
        append_number(out, r.ratio);
        out += R"(,"created_at":)";
        append_number(out, r.created_at);
        out += R"(,"status":")" + r.status;
        out += R"(","country":")" + r.country;
        out += R"(","amount":)";
        append_number(out, r.amount);
        out += R"(,"count":)";
        append_number(out, r.count);
        out += '}';
    }
    out += ']';
    return out;
}

// What the IPC layer reads: tiny argument objects, request envelopes with a nested chat body, and
// a few middle-sized ones.
std::vector<std::string> make_payloads() {
    Rng rng(3);
    std::vector<std::string> out;
    out.reserve(kPayloads);
    for (std::size_t i = 0; i < kPayloads; ++i) {
        std::string p;
        switch (i % 4) {
            case 0:
                p = R"({"id":)" + std::to_string(rng.below(100'000)) + "}";
                break;
            case 1:
                p = R"({"requestId":"req-)" + std::to_string(rng.next() % 1'000'000'007) +
                    R"(","connectionId":"x","model":"gpt","body":{"messages":[{"role":"user","content":"hi"}],"stream":true}})";
                break;
            case 2:
                p = R"({"conversationId":")" + std::to_string(rng.next()) +
                    R"(","title":"Caf\u00e9 plans \ud83d\ude00","pinned":false,"tags":["work","q3"],"limit":50,"offset":0})";
                break;
            default:
                p = R"({"requestId":"r)" + std::to_string(i) +
                    R"(","connectionId":"local","model":"llama-3-8b","body":{"model":"llama-3-8b","temperature":0.2,"messages":[{"role":"system","content":"You are terse."},{"role":"user","content":"Summarise:\n\"a\\b\" \u2014 ok"}],"max_tokens":256}})";
                break;
        }
        out.push_back(std::move(p));
    }
    return out;
}

struct Inputs {
    std::string chat = make_chat_body();
    std::vector<Row> row_records = make_rows();
    std::string rows = rows_text(row_records);
    std::vector<std::string> payloads = make_payloads();
    std::size_t payload_bytes = 0;

    simdjson::padded_string chat_padded{chat};
    simdjson::padded_string rows_padded{rows};
    std::vector<simdjson::padded_string> payloads_padded;

    // Parsed once, for the write benchmarks.
    json::Value chat_value;
    json::Value rows_value;
    rapidjson::Document chat_doc;
    rapidjson::Document rows_doc;
    std::vector<json::Value> payload_values;
    std::vector<std::unique_ptr<rapidjson::Document>> payload_docs;

    Inputs() {
        for (const std::string& p : payloads) {
            payload_bytes += p.size();
            payloads_padded.emplace_back(p);
        }
        chat_value = std::move(*json::parse(chat));
        rows_value = std::move(*json::parse(rows));
        chat_doc.Parse<kRapidFlags>(chat.c_str());
        rows_doc.Parse<kRapidFlags>(rows.c_str());
        // Each engine's payloads are parsed in a loop of their own, so that its values lie together
        // on the heap as in a program that uses one engine. Parsed in turns, each of our small values
        // would sit between two of RapidJSON's 64 KiB pool chunks, a page or more apart, and the
        // writes would time TLB misses that depend on how the heap happened to be laid out.
        for (const std::string& p : payloads)
            payload_values.push_back(std::move(*json::parse(p)));
        for (const std::string& p : payloads) {
            payload_docs.push_back(std::make_unique<rapidjson::Document>());
            payload_docs.back()->Parse<kRapidFlags>(p.c_str());
        }
    }
};

const Inputs& inputs() {
    static const Inputs in;
    return in;
}

// ---- parsing -----------------------------------------------------------------------------------

void parse_ours(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto v = json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void parse_rapidjson(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        rapidjson::Document doc;
        doc.Parse<kRapidFlags>(text.c_str());
        benchmark::DoNotOptimize(doc.HasParseError());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// simdjson's parser is meant to be kept and reused; its buffers are sized on the first document.
void parse_simdjson(benchmark::State& state, const simdjson::padded_string& text) {
    simdjson::dom::parser parser;
    for (auto _ : state) {
        auto doc = parser.parse(text);
        benchmark::DoNotOptimize(doc.error());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void parse_rows_as_records(benchmark::State& state) {
    const std::string& text = inputs().rows;
    for (auto _ : state) {
        auto rows = json::from_text<std::vector<Row>>(text);
        benchmark::DoNotOptimize(rows);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void payloads_ours(benchmark::State& state) {
    const Inputs& in = inputs();
    for (auto _ : state)
        for (const std::string& p : in.payloads) {
            auto v = json::parse(p);
            benchmark::DoNotOptimize(v);
        }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.payloads.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.payload_bytes));
}

void payloads_rapidjson(benchmark::State& state) {
    const Inputs& in = inputs();
    for (auto _ : state)
        for (const std::string& p : in.payloads) {
            rapidjson::Document doc;
            doc.Parse<kRapidFlags>(p.c_str());
            benchmark::DoNotOptimize(doc.HasParseError());
        }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.payloads.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.payload_bytes));
}

void payloads_simdjson(benchmark::State& state) {
    const Inputs& in = inputs();
    simdjson::dom::parser parser;
    for (auto _ : state)
        for (const simdjson::padded_string& p : in.payloads_padded) {
            auto doc = parser.parse(p);
            benchmark::DoNotOptimize(doc.error());
        }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.payloads.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.payload_bytes));
}

// ---- writing -----------------------------------------------------------------------------------

// Both writers keep their output buffer (and RapidJSON its Writer, through Reset) from one
// iteration to the next, as a program that writes one message after another does: what is timed is
// the writing, not the growth of a fresh buffer.
void write_ours(benchmark::State& state, const json::Value& value) {
    std::string out;
    for (auto _ : state) {
        out.clear();
        json::write(out, value);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void write_rapidjson(benchmark::State& state, const rapidjson::Document& doc) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    for (auto _ : state) {
        buffer.Clear();
        writer.Reset(buffer);
        doc.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.GetSize()));
}

void write_simdjson(benchmark::State& state, const simdjson::padded_string& text) {
    simdjson::dom::parser parser;
    simdjson::dom::element root = parser.parse(text).value();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = simdjson::to_string(root);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Replies and events appended one after another to one buffer, as a stream of messages is written.
void write_payloads_ours(benchmark::State& state) {
    const Inputs& in = inputs();
    std::string out;
    for (auto _ : state) {
        out.clear();
        for (const json::Value& v : in.payload_values) {
            json::write(out, v);
            out += '\n';
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.payload_values.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void write_payloads_rapidjson(benchmark::State& state) {
    const Inputs& in = inputs();
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    for (auto _ : state) {
        buffer.Clear();
        for (const auto& doc : in.payload_docs) {
            writer.Reset(buffer);
            doc->Accept(writer);
            buffer.Put('\n');
        }
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.payload_docs.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.GetSize()));
}

void write_rows_records(benchmark::State& state) {
    const std::vector<Row>& rows = inputs().row_records;
    std::string out;
    for (auto _ : state) {
        out.clear();
        json::write(out, rows);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

template <std::size_t N>
void key(rapidjson::Writer<rapidjson::StringBuffer>& w, const char (&name)[N]) {
    w.Key(name, N - 1);
}

// The same records through RapidJSON's Writer, field by field, as hand-written code would do it.
void write_rows_rapidjson_sax(benchmark::State& state) {
    const std::vector<Row>& rows = inputs().row_records;
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    for (auto _ : state) {
        buffer.Clear();
        w.Reset(buffer);
        w.StartArray();
        for (const Row& r : rows) {
            w.StartObject();
            key(w, "id");
            w.Int64(r.id);
            key(w, "user_id");
            w.Int64(r.user_id);
            key(w, "name");
            w.String(r.name.data(), static_cast<rapidjson::SizeType>(r.name.size()));
            key(w, "score");
            w.Double(r.score);
            key(w, "ratio");
            w.Double(r.ratio);
            key(w, "created_at");
            w.Int64(r.created_at);
            key(w, "status");
            w.String(r.status.data(), static_cast<rapidjson::SizeType>(r.status.size()));
            key(w, "country");
            w.String(r.country.data(), static_cast<rapidjson::SizeType>(r.country.size()));
            key(w, "amount");
            w.Double(r.amount);
            key(w, "count");
            w.Int64(r.count);
            w.EndObject();
        }
        w.EndArray();
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.GetSize()));
}

// ---- the closing table -------------------------------------------------------------------------

// Keeps the time per iteration of every benchmark for the table printed after the run: the median
// of the repetitions when there are several, else the best single run. CPU time, like the rates
// printed above: the benchmarks are single-threaded, and time spent descheduled by other work on
// the machine is no part of either engine's cost.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations == 0) continue;
            const double seconds = run.cpu_accumulated_time / static_cast<double>(run.iterations);
            const std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") median_[name] = seconds;
                continue;
            }
            auto [it, fresh] = best_.emplace(name, seconds);
            if (!fresh) it->second = std::min(it->second, seconds);
        }
    }
    // Seconds per iteration, or a negative number when the benchmark did not run (a filter).
    double seconds(const std::string& name) const {
        if (auto it = median_.find(name); it != median_.end()) return it->second;
        auto it = best_.find(name);
        return it == best_.end() ? -1 : it->second;
    }

private:
    std::map<std::string, double> median_;
    std::map<std::string, double> best_;
};

struct Comparison {
    const char* input;
    const char* operation;
    std::string ours;
    std::string rapidjson;
    std::string simdjson;  // empty: no simdjson counterpart
    std::size_t bytes;
    double target;
};

void print_table(const Collector& c) {
    const Inputs& in = inputs();
    const std::size_t chat_out = json::to_text(in.chat_value).size();
    const std::size_t rows_out = json::to_text(in.rows_value).size();
    const std::size_t records_out = json::to_text(in.row_records).size();
    std::size_t payloads_out = 0;
    for (const json::Value& v : in.payload_values)
        payloads_out += json::to_text(v).size() + 1;
    const Comparison rows[] = {
        {"(a) chat body", "parse", "parse/chat/ours", "parse/chat/rapidjson", "parse/chat/simdjson",
         in.chat.size(), 1.5},
        {"(b) 50000 rows", "parse", "parse/rows/ours", "parse/rows/rapidjson", "parse/rows/simdjson",
         in.rows.size(), 1.5},
        {"(b) 50000 rows", "parse as records", "parse/rows/ours_records", "parse/rows/rapidjson",
         "parse/rows/simdjson", in.rows.size(), 1.5},
        {"(c) IPC payloads", "parse", "parse/payloads/ours", "parse/payloads/rapidjson",
         "parse/payloads/simdjson", in.payload_bytes, 1.5},
        {"(a) chat body", "write value", "write/chat/ours", "write/chat/rapidjson", "write/chat/simdjson",
         chat_out, 1.1},
        {"(b) 50000 rows", "write value", "write/rows/ours", "write/rows/rapidjson", "write/rows/simdjson",
         rows_out, 1.1},
        {"(b) 50000 rows", "write records", "write/rows/ours_records", "write/rows/rapidjson_records", "",
         records_out, 1.1},
        {"(c) IPC payloads", "write, appended", "write/payloads/ours", "write/payloads/rapidjson", "",
         payloads_out, 1.1},
    };
    auto mbps = [](std::size_t bytes, double s) {
        char buf[32];
        if (s <= 0) return std::string("-");
        std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(bytes) / s / 1e6);
        return std::string(buf);
    };
    std::printf("\n%-17s %-17s %9s %9s %9s %12s %7s  %s\n", "input", "operation", "ours", "rapidjson",
                "simdjson", "ours/rapid", "target", "");
    std::printf("%-17s %-17s %9s %9s %9s %12s %7s\n", "", "", "MB/s", "MB/s", "MB/s", "time", "");
    for (const Comparison& r : rows) {
        const double ours = c.seconds(r.ours);
        const double rapid = c.seconds(r.rapidjson);
        const double simd = r.simdjson.empty() ? -1 : c.seconds(r.simdjson);
        if (ours <= 0 || rapid <= 0) continue;
        const double ratio = ours / rapid;
        std::printf("%-17s %-17s %9s %9s %9s %12.2f %6.1fx  %s\n", r.input, r.operation,
                    mbps(r.bytes, ours).c_str(), mbps(r.bytes, rapid).c_str(), mbps(r.bytes, simd).c_str(),
                    ratio, r.target, ratio <= r.target ? "meets" : "misses");
    }
    const double n = static_cast<double>(in.payloads.size());
    const double ours = c.seconds("parse/payloads/ours");
    const double rapid = c.seconds("parse/payloads/rapidjson");
    const double simd = c.seconds("parse/payloads/simdjson");
    if (ours > 0 && rapid > 0 && simd > 0)
        std::printf(
            "\n(c) payloads per second: ours %.0f, rapidjson %.0f, simdjson %.0f (%zu payloads, %.0f bytes "
            "on average)\n",
            n / ours, n / rapid, n / simd, in.payloads.size(), static_cast<double>(in.payload_bytes) / n);
}

// `items` inputs of `input_bytes` each on average were read in the window; the figures are per input.
void print_heap(const char* what, const heap::Totals& t, double input_bytes, double items) {
    const double bytes = static_cast<double>(t.bytes) / items;
    std::printf("  %-32s %9.1f blocks %12.0f bytes %8.2fx input, peak live %6.2fx input\n", what,
                static_cast<double>(t.blocks) / items, bytes, bytes / input_bytes,
                static_cast<double>(t.peak) / input_bytes);
}

void print_heap_figures() {
    const Inputs& in = inputs();
    std::printf(
        "\nHeap, (a) chat body of %zu bytes, one parse (blocks, bytes requested, peak above start):\n",
        in.chat.size());
    {
        heap::Window w;
        auto v = json::parse(in.chat);
        benchmark::DoNotOptimize(v);
        print_heap("ours", w.read(), static_cast<double>(in.chat.size()), 1);
    }
    {
        heap::Window w;
        CountedDocument doc;
        doc.Parse<kRapidFlags>(in.chat.c_str());
        print_heap("rapidjson (default allocator)", w.read(), static_cast<double>(in.chat.size()), 1);
    }
    {
        heap::Window w;
        simdjson::dom::parser parser;
        auto doc = parser.parse(in.chat_padded);
        benchmark::DoNotOptimize(doc.error());
        print_heap("simdjson (new parser)", w.read(), static_cast<double>(in.chat.size()), 1);
    }

    const double n = static_cast<double>(in.payloads.size());
    const double avg = static_cast<double>(in.payload_bytes) / n;
    std::printf("\nHeap, (c) IPC payloads, per payload (input %.0f bytes on average):\n", avg);
    {
        heap::Window w;
        for (const std::string& p : in.payloads) {
            auto v = json::parse(p);
            benchmark::DoNotOptimize(v);
        }
        print_heap("ours", w.read(), avg, n);
    }
    {
        heap::Window w;
        for (const std::string& p : in.payloads) {
            CountedDocument doc;
            doc.Parse<kRapidFlags>(p.c_str());
        }
        print_heap("rapidjson (new Document each)", w.read(), avg, n);
    }
    {
        simdjson::dom::parser parser;
        for (const simdjson::padded_string& p : in.payloads_padded)  // sizes its buffers once
            benchmark::DoNotOptimize(parser.parse(p).error());
        heap::Window w;
        for (const simdjson::padded_string& p : in.payloads_padded)
            benchmark::DoNotOptimize(parser.parse(p).error());
        print_heap("simdjson (parser reused)", w.read(), avg, n);
    }
}

// The three engines must agree that every input is valid, and our writers must give text that reads
// back as the same value; a benchmark of a parser that refuses its input measures nothing.
bool check_inputs() {
    const Inputs& in = inputs();
    bool ok = true;
    auto check = [&](const char* name, const std::string& text, const simdjson::padded_string& padded) {
        auto ours = json::parse(text);
        rapidjson::Document doc;
        doc.Parse<kRapidFlags>(text.c_str());
        simdjson::dom::parser parser;
        auto simd = parser.parse(padded);
        if (!ours || doc.HasParseError() || simd.error()) {
            std::fprintf(stderr, "%s: ours %s, rapidjson %s, simdjson %s\n", name,
                         ours ? "ok" : ours.error().message.c_str(), doc.HasParseError() ? "refused" : "ok",
                         simd.error() ? simdjson::error_message(simd.error()) : "ok");
            ok = false;
            return;
        }
        auto again = json::parse(json::to_text(*ours));
        if (!again || !(*again == *ours)) {
            std::fprintf(stderr, "%s: our written text does not read back as the same value\n", name);
            ok = false;
        }
    };
    check("chat body", in.chat, in.chat_padded);
    check("rows", in.rows, in.rows_padded);
    for (std::size_t i = 0; i < in.payloads.size(); ++i)
        check("payload", in.payloads[i], in.payloads_padded[i]);
    auto records = json::from_text<std::vector<Row>>(json::to_text(in.row_records));
    if (!records || records->size() != in.row_records.size()) {
        std::fprintf(stderr, "rows: the record writer's text does not read back as records\n");
        ok = false;
    }
    return ok;
}

void register_all() {
    const Inputs& in = inputs();
    using benchmark::RegisterBenchmark;
    auto unit = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond); };
    unit(RegisterBenchmark("parse/chat/ours", parse_ours, std::cref(in.chat)));
    unit(RegisterBenchmark("parse/chat/rapidjson", parse_rapidjson, std::cref(in.chat)));
    unit(RegisterBenchmark("parse/chat/simdjson", parse_simdjson, std::cref(in.chat_padded)));
    unit(RegisterBenchmark("parse/rows/ours", parse_ours, std::cref(in.rows)));
    unit(RegisterBenchmark("parse/rows/ours_records", parse_rows_as_records));
    unit(RegisterBenchmark("parse/rows/rapidjson", parse_rapidjson, std::cref(in.rows)));
    unit(RegisterBenchmark("parse/rows/simdjson", parse_simdjson, std::cref(in.rows_padded)));
    unit(RegisterBenchmark("parse/payloads/ours", payloads_ours));
    unit(RegisterBenchmark("parse/payloads/rapidjson", payloads_rapidjson));
    unit(RegisterBenchmark("parse/payloads/simdjson", payloads_simdjson));
    unit(RegisterBenchmark("write/chat/ours", write_ours, std::cref(in.chat_value)));
    unit(RegisterBenchmark("write/chat/rapidjson", write_rapidjson, std::cref(in.chat_doc)));
    unit(RegisterBenchmark("write/chat/simdjson", write_simdjson, std::cref(in.chat_padded)));
    unit(RegisterBenchmark("write/rows/ours", write_ours, std::cref(in.rows_value)));
    unit(RegisterBenchmark("write/rows/rapidjson", write_rapidjson, std::cref(in.rows_doc)));
    unit(RegisterBenchmark("write/rows/simdjson", write_simdjson, std::cref(in.rows_padded)));
    unit(RegisterBenchmark("write/rows/ours_records", write_rows_records));
    unit(RegisterBenchmark("write/rows/rapidjson_records", write_rows_rapidjson_sax));
    unit(RegisterBenchmark("write/payloads/ours", write_payloads_ours));
    unit(RegisterBenchmark("write/payloads/rapidjson", write_payloads_rapidjson));
}

}  // namespace

int main(int argc, char** argv) {
    // Engines measured one after the other on a busy machine see different loads; repetitions in a
    // shuffled order, compared by their medians, keep the ratios steady. Flags given on the command
    // line come later and win.
    std::vector<char*> args{argv[0]};
    char repetitions[] = "--benchmark_repetitions=3";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char aggregates[] = "--benchmark_display_aggregates_only=true";
    args.insert(args.end(), {repetitions, interleave, aggregates});
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    if (!check_inputs()) return 1;
    register_all();
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    print_table(collector);
    print_heap_figures();
    benchmark::Shutdown();
    return 0;
}
