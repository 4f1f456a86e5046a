#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/thread_entry.h"
#include "http/codes.h"
#include "http/driver.h"
#include "http/engine.h"
#include "http/live_list.h"
#include "http/parse.h"

namespace velmoran::http::detail {

namespace {

using Clock = std::chrono::steady_clock;

// The driver sleeps at most this long when neither libcurl nor a read-silence limit wants it sooner;
// a posted command wakes it at once anyway.
constexpr int kLongestPollMs = 60'000;

// libcurl reads at most this much at a time. Its default (16 KiB) makes a large download pay a read
// for every 16 KiB; a read is only as large as what has arrived, so a larger room costs streamed
// answers no latency. A much larger one costs a fast answer time: each read is copied, checked and
// escaped before the next, and with 256 KiB reads those copies stop fitting in a core's cache (a
// 1 GB answer of chat events took about 15 % more processor time than with this size, which is
// also the curl tool's own).
constexpr long kReceiveBufferBytes = 100 * 1024;

// libcurl hands the body on in pieces of at most 16 KiB, whatever it read. Pieces that the consumer
// has not taken yet are joined into chunks of up to this size, and the consumer is woken once this
// much has come or libcurl has handed on all it read, so it pays its per-chunk work (a wake-up, a
// channel message, a write) about once per read, not once per 16 KiB. No piece waits for more to
// arrive: what has been read is announced before the driver waits again.
constexpr std::size_t kJoinedChunkBytes = 256 * 1024;

// After a paused transfer's consumer has read its buffer down to this share of the limit, the transfer
// goes on: waking at every read would resume and pause again for each chunk.
constexpr std::size_t kResumeDivisor = 2;

// The directory of system certificates under their subject-hash names, when libcurl's default one is
// laid out that way and the default bundle file has not changed since the directory last did
// (update-ca-certificates writes the bundle from the same certificates, then renames it into that
// directory). Trusting the directory instead of the bundle lets OpenSSL read only the issuers a
// connection needs: parsing the whole bundle costs each process about 30 ms before its first
// handshake. A bundle changed later (edited by hand, or another file mounted over it) may trust
// certificates the directory lacks, so it is used then, as it is where there is no such directory.
const char* hashed_system_ca_directory() {
    static const std::string directory = []() -> std::string {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        if (!info || !info->capath || !*info->capath) return {};
        std::error_code error;
        if (info->cainfo && *info->cainfo) {
            const auto bundle_changed = std::filesystem::last_write_time(info->cainfo, error);
            if (!error) {
                const auto directory_changed = std::filesystem::last_write_time(info->capath, error);
                if (error || bundle_changed > directory_changed) return {};
            }
        }
        const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
        const auto digit = [](char c) { return c >= '0' && c <= '9'; };
        for (std::filesystem::directory_iterator it(info->capath, error), end; !error && it != end;
             it.increment(error)) {
            // "5ad8a5d6.0": eight hex digits of the subject's hash, a dot, a number.
            const std::string name = it->path().filename().string();
            if (name.size() >= 10 && name[8] == '.' && std::all_of(name.begin(), name.begin() + 8, hex) &&
                std::all_of(name.begin() + 9, name.end(), digit))
                return info->capath;
        }
        return {};
    }();
    return directory.empty() ? nullptr : directory.c_str();
}

std::string_view strip_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}

// What libcurl's result code says about where and how the transfer failed.
Failure classify(CURLcode code, long os_errno, bool after_head, std::string detail) {
    Failure failure;
    failure.curl_code = code;
    failure.os_errno = static_cast<int>(os_errno);
    failure.after_head = after_head;
    failure.detail = std::move(detail);
    failure.kind = after_head ? FailureKind::Body : FailureKind::Send;
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            failure.timed_out = true;
            break;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            failure.kind = FailureKind::Build;
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            failure.connect_failure = true;
            break;
        case CURLE_COULDNT_CONNECT:
            failure.connect_failure = true;
            failure.refused = os_errno == ECONNREFUSED;
            break;
        case CURLE_BAD_CONTENT_ENCODING:
            if (after_head) failure.kind = FailureKind::Decode;
            break;
        default:
            if (is_tls_code(code)) {
                failure.certificate = true;
                failure.connect_failure = true;
            }
            break;
    }
    return failure;
}

// The content codings this libcurl decodes, in the order it would name them itself.
std::string accepted_encodings() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    std::string list = "deflate, gzip";
    if (info->features & CURL_VERSION_BROTLI) list += ", br";
    if (info->features & CURL_VERSION_ZSTD) list += ", zstd";
    return list;
}

// Every driver still alive, for the program's exit.
using LiveDrivers = LiveList<Driver>;

LiveDrivers& live_drivers() {
    static LiveDrivers* drivers = new LiveDrivers();  // never destroyed: drivers may end after exit began
    return *drivers;
}

}  // namespace

void halt_all_drivers() {
    for (const auto& driver : live_drivers().now())
        driver->halt();
    // After the drivers: a transfer that reaches an engine from now on finds its driver halted.
    halt_all_engines();
}

Failure cancelled_failure() {
    Failure failure;
    failure.kind = FailureKind::Cancelled;
    failure.detail = "the transfer was cancelled";
    return failure;
}

// ---------------------------------------------------------------------------------------------------
// Extra certificates

Result<std::shared_ptr<const ExtraCertificates>> ExtraCertificates::parse(std::string_view pem) {
    std::shared_ptr<ExtraCertificates> parsed(new ExtraCertificates());
    if (pem.empty()) return parsed;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return fail("could not read the extra certificates");
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
        parsed->certificates_.push_back(certificate);
    BIO_free(bio);
    ERR_clear_error();  // the read that ends the loop leaves a "no start line" behind
    if (parsed->certificates_.empty()) return fail("the extra certificates hold no PEM certificate");
    return parsed;
}

ExtraCertificates::~ExtraCertificates() {
    for (X509* certificate : certificates_)
        X509_free(certificate);
}

// ---------------------------------------------------------------------------------------------------
// libcurl's callbacks, on the driver thread inside curl_multi_perform

struct Callbacks {
    static size_t header(char* data, size_t size, size_t count, void* user) {
        auto* state = static_cast<TransferState*>(user);
        const size_t length = size * count;
        state->last_piece_ = Clock::now();
        // Trailers come through here too; the head a caller already holds must not change under it.
        if (state->head_seen_) return length;
        std::string_view line = strip_line_end(std::string_view(data, length));
        if (auto status = parse_status_line(line)) {
            // A new block: an interim answer (100 Continue) is replaced by the one after it.
            state->head_.status = *status;
            state->head_.headers.clear();
            return length;
        }
        if (line.empty()) {
            if (state->head_.status >= 200 || state->head_.status == 0) {
                if (state->head_.status == 0) {
                    long code = 0;
                    curl_easy_getinfo(state->easy_, CURLINFO_RESPONSE_CODE, &code);
                    state->head_.status = static_cast<int>(code);
                }
                // Told at the end of this round of the driver: by then a small answer has mostly
                // ended too, and its waiter learns both from one wake-up instead of two.
                state->head_seen_ = true;
                state->head_untold_ = true;
            }
            return length;
        }
        if ((line.front() == ' ' || line.front() == '\t') && !state->head_.headers.empty()) {
            // An obsolete folded line continues the value before it.
            std::string_view more = line;
            while (!more.empty() && (more.front() == ' ' || more.front() == '\t'))
                more.remove_prefix(1);
            auto& value = state->head_.headers.back().second;
            value += ' ';
            value += more;
            return length;
        }
        if (auto parsed = parse_header_line(line))
            state->head_.headers.emplace_back(std::string(parsed->first), std::string(parsed->second));
        return length;
    }

    static size_t write(char* data, size_t size, size_t count, void* user) {
        auto* state = static_cast<TransferState*>(user);
        const size_t length = size * count;
        state->last_piece_ = Clock::now();
        if (length == 0) return 0;
        const TransferSetup& setup = state->setup_;
        if (setup.collect) {
            if (state->collected_.size() + length > setup.max_body) {
                state->body_too_large_ = true;
                return 0;
            }
            state->collected_.append(data, length);
            return length;
        }
        if (state->stream_.buffered_bytes() >= setup.max_buffered) {
            // libcurl keeps these bytes and hands them in again once the transfer is resumed.
            state->announce_body();
            state->paused_ = true;
            state->stream_.arm_drain(setup.max_buffered / kResumeDivisor);
            return CURL_WRITEFUNC_PAUSE;
        }
        if (!state->stream_.push_bytes(std::string_view(data, length), kJoinedChunkBytes, /*wake=*/false)) {
            state->consumer_closed_ = true;
            return 0;
        }
        state->unannounced_bytes_ += length;
        if (state->unannounced_bytes_ >= kJoinedChunkBytes) state->announce_body();
        return length;
    }

    static CURLcode tls_context(CURL*, void* context, void* user) {
        const auto* extra = static_cast<const ExtraCertificates*>(user);
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
        // The store already holds the system's certificates; these join them. A certificate that is
        // there already (a store shared between connections) is not an error.
        for (X509* certificate : extra->certificates())
            X509_STORE_add_cert(store, certificate);
        ERR_clear_error();
        return CURLE_OK;
    }
};

// ---------------------------------------------------------------------------------------------------
// Transfer state

TransferState::TransferState(TransferSetup setup, std::weak_ptr<Driver> driver)
    : setup_(std::move(setup)), driver_(std::move(driver)), error_buffer_(CURL_ERROR_SIZE, '\0') {
    head_.url = setup_.url;
}

TransferState::~TransferState() {
    if (easy_) curl_easy_cleanup(easy_);
    curl_slist_free_all(header_list_);
    curl_slist_free_all(connect_to_);
}

void TransferState::await_phase(Phase& phase, Waiter waiter) {
    std::unique_lock lock(mutex_);
    if (!phase.result) {
        phase.waiter = std::move(waiter);
        return;
    }
    Outcome<void> result = *phase.result;
    lock.unlock();
    waiter(std::move(result));
}

void TransferState::deliver_phase(Phase& phase, Outcome<void> result) {
    Waiter waiter;
    {
        std::lock_guard lock(mutex_);
        if (phase.result) return;
        phase.result = result;
        waiter = std::move(phase.waiter);
    }
    if (waiter) waiter(std::move(result));
}

std::optional<Outcome<void>> TransferState::reached(bool for_done) const {
    std::lock_guard lock(mutex_);
    return (for_done ? done_phase_ : head_phase_).result;
}

std::optional<Failure> TransferState::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

void TransferState::announce_body() {
    unannounced_bytes_ = 0;
    stream_.announce();
}

void TransferState::cancel() {
    if (finished_.load() || cancel_requested_.exchange(true)) return;
    if (auto engine = engine_.lock()) {
        engine->cancel(shared_from_this());
        return;
    }
    if (auto driver = driver_.lock()) {
        if (driver->post(Driver::Command::Cancel, shared_from_this())) return;
    }
    // No driver to end it: it has never started or its client is gone, and then it has ended already.
}

void TransferState::cancel_waiting(bool for_done) {
    {
        std::lock_guard lock(mutex_);
        if ((for_done ? done_phase_ : head_phase_).result) return;
    }
    cancel();
}

void TransferState::consumer_moved() {
    if (finished_.load()) return;
    if (auto engine = engine_.lock()) {
        engine->consumer_moved(shared_from_this());
        return;
    }
    if (auto driver = driver_.lock()) driver->post(Driver::Command::ConsumerMoved, shared_from_this());
}

void TransferState::complete(std::optional<Failure> failure) {
    if (finished_.exchange(true)) return;
    if (failure) {
        std::lock_guard lock(mutex_);
        failure_ = *failure;
    }
    Outcome<void> result = failure ? Outcome<void>(tl::unexpected(*failure)) : Outcome<void>{};
    // The failure is readable before the StreamError that announces it.
    if (!setup_.collect) stream_.push(failure ? ByteStreamItem(StreamError{failure->detail}) : StreamEnd{});
    // A head that came is a success of its own, whatever became of the body after it. Both outcomes
    // are set before either waiter is told, so the head's waiter finds the end reached already.
    Waiter head_waiter, done_waiter;
    std::optional<Outcome<void>> head_result, done_result;
    {
        std::lock_guard lock(mutex_);
        if (!head_phase_.result) {
            head_phase_.result = head_seen_ ? Outcome<void>{} : result;
            head_result = head_phase_.result;
            head_waiter = std::move(head_phase_.waiter);
        }
        if (setup_.collect && !done_phase_.result) {
            done_phase_.result = result;
            done_result = std::move(result);
            done_waiter = std::move(done_phase_.waiter);
        }
    }
    head_untold_ = false;
    if (head_waiter) head_waiter(std::move(*head_result));
    if (done_waiter) done_waiter(std::move(*done_result));
}

void TransferState::tell_head() {
    head_untold_ = false;
    deliver_phase(head_phase_, Outcome<void>{});
}

std::optional<Failure> TransferState::make_easy(const ExtraCertificates* extra_ca, CURL* reused) {
    CURL* easy = reused ? reused : curl_easy_init();
    if (!easy) {
        Failure failure;
        failure.detail = "could not set up a libcurl handle";
        return failure;
    }
    easy_ = easy;
    const TransferSetup& setup = setup_;

    curl_easy_setopt(easy, CURLOPT_URL, setup.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer_.data());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Callbacks::header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Callbacks::write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!setup.agent_headers_last) curl_easy_setopt(easy, CURLOPT_USERAGENT, setup.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(setup.connect.count()));
    if (setup.total)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(std::max<long>(setup.total->count(), 1)));
    // An empty proxy also keeps libcurl from reading proxy variables of its own.
    curl_easy_setopt(easy, CURLOPT_PROXY, setup.proxy.c_str());
    if (!setup.no_proxy.empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, setup.no_proxy.c_str());
    if (const char* directory = hashed_system_ca_directory()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(easy, CURLOPT_CAPATH, directory);
    }
    if (extra_ca && !extra_ca->certificates().empty()) {
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Callbacks::tls_context);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, extra_ca);
    }

    if (setup.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (setup.method == "GET" && setup.body.empty()) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(setup.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, setup.body.data());
        if (setup.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, setup.method.c_str());
    }

    // Waiting for "100 Continue" before a large body costs a round trip, and some servers never send it.
    header_list_ = curl_slist_append(header_list_, "Expect:");
    for (const Header& header : setup.headers) {
        // "Name:" alone would remove a header libcurl adds; "Name;" sends it with an empty value.
        std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        header_list_ = curl_slist_append(header_list_, line.c_str());
    }
    if (setup.agent_headers_last) {
        // libcurl leaves out its own Accept-Encoding when the request names one, and still decodes
        // what CURLOPT_ACCEPT_ENCODING allows, so the list sent is the one it would have sent.
        const std::string agent = "User-Agent: " + setup.user_agent;
        const std::string encodings = "Accept-Encoding: " + accepted_encodings();
        header_list_ = curl_slist_append(header_list_, agent.c_str());
        header_list_ = curl_slist_append(header_list_, encodings.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list_);

    for (const HostPin& pin : setup.pins) {
        const bool ipv6 = pin.address.find(':') != std::string::npos;
        std::string port = pin.port ? std::to_string(pin.port) : std::string();
        std::string target_port = pin.connect_port ? std::to_string(pin.connect_port) : port;
        std::string entry = fmt::format("{}:{}:{}{}{}:{}", pin.host, port, ipv6 ? "[" : "", pin.address,
                                        ipv6 ? "]" : "", target_port);
        connect_to_ = curl_slist_append(connect_to_, entry.c_str());
    }
    if (connect_to_) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to_);

    std::weak_ptr<TransferState> weak = shared_from_this();
    stream_.set_producer_waker([weak] {
        if (auto alive = weak.lock()) alive->consumer_moved();
    });
    last_piece_ = Clock::now();
    return std::nullopt;
}

std::optional<Failure> TransferState::end_failure(CURLcode code) {
    if (code == CURLE_OK) return std::nullopt;
    if (consumer_closed_) return cancelled_failure();
    if (body_too_large_) {
        Failure failure;
        failure.kind = FailureKind::Body;
        failure.after_head = true;
        failure.too_large = true;
        failure.status = head_.status;
        failure.detail = fmt::format("the body is larger than {} bytes", setup_.max_body);
        return failure;
    }
    long os_errno = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
    std::string detail =
        error_buffer_[0] ? std::string(error_buffer_.data()) : std::string(curl_easy_strerror(code));
    return classify(code, os_errno, head_seen_, std::move(detail));
}

std::optional<std::chrono::milliseconds> TransferState::silence_left(Clock::time_point now) const {
    const auto& silence = setup_.read_silence;
    if (!silence || paused_) return std::nullopt;
    const auto deadline = last_piece_ + *silence;
    if (now >= deadline) return std::nullopt;
    // Rounded up, so the wake comes at or after the deadline and never spins just before it.
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

bool TransferState::silence_ran_out(Clock::time_point now) const {
    return setup_.read_silence && !paused_ && now >= last_piece_ + *setup_.read_silence;
}

Failure TransferState::silence_failure() const {
    Failure failure;
    failure.kind = head_seen_ ? FailureKind::Body : FailureKind::Send;
    failure.timed_out = true;
    failure.after_head = head_seen_;
    failure.detail = fmt::format("nothing arrived for {} ms", setup_.read_silence->count());
    return failure;
}

bool TransferState::take_consumer_move() {
    if (!easy_) return true;
    if (stream_.closed()) {
        consumer_closed_ = true;
        return false;
    }
    if (paused_) {
        paused_ = false;
        // The silence is ours, not the server's: the wait starts anew.
        last_piece_ = Clock::now();
        curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Driver

Result<std::shared_ptr<Driver>> Driver::start(std::shared_ptr<const ExtraCertificates> extra_ca) {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return fail("could not set up libcurl: {}", curl_easy_strerror(global));
    std::shared_ptr<Driver> driver(new Driver());
    driver->multi_ = curl_multi_init();
    if (!driver->multi_) return fail("could not set up libcurl's multi interface");
    driver->extra_ca_ = std::move(extra_ca);
    // The thread keeps its driver alive until it has left the loop, even when the last other
    // reference goes away on the thread itself.
    driver->thread_ = std::thread([self = driver] {
        velmoran::threads::enter("http driver");
        self->run();
    });
    driver->thread_id_ = driver->thread_.get_id();
    live_drivers().add(driver);
    return driver;
}

Result<std::shared_ptr<Driver>> Driver::shared() {
    // Never destroyed: the driver may still run while the program exits.
    static std::mutex* mutex = new std::mutex();
    static std::shared_ptr<Driver>* current = new std::shared_ptr<Driver>();
    std::lock_guard lock(*mutex);
    if (*current && !(*current)->halted()) return *current;
    auto started = start(nullptr);
    if (!started) return started;
    *current = *started;
    return started;
}

bool Driver::halted() {
    std::lock_guard lock(mutex_);
    return stopping_;
}

Driver::~Driver() {
    stop();
    if (multi_) curl_multi_cleanup(multi_);
}

void Driver::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            if (!thread_.joinable()) return;
        } else {
            stopping_ = true;
            curl_multi_wakeup(multi_);
        }
    }
    if (!thread_.joinable()) return;
    // The last reference may go away inside a callback on the driver thread itself.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void Driver::halt() {
    std::unique_lock lock(mutex_);
    if (!stopping_) {
        stopping_ = true;
        curl_multi_wakeup(multi_);
    }
    if (thread_id_ == std::this_thread::get_id()) return;
    drained_changed_.wait(lock, [this] { return drained_; });
}

bool Driver::post(Command command, std::shared_ptr<TransferState> state) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    posted_.push_back({command, std::move(state)});
    curl_multi_wakeup(multi_);
    return true;
}

void Driver::add(std::shared_ptr<TransferState> state) {
    if (!post(Command::Add, state)) state->complete(cancelled_failure());
}

void Driver::run() {
    std::vector<Posted> batch;
    for (;;) {
        bool stopping;
        {
            std::lock_guard lock(mutex_);
            batch.swap(posted_);
            stopping = stopping_;
        }
        for (const Posted& posted : batch)
            handle(posted);
        batch.clear();
        if (stopping) break;

        int running = 0;
        curl_multi_perform(multi_, &running);
        // Every piece read in this round reaches its consumer before the driver waits again.
        for (const auto& state : active_)
            if (state->unannounced_bytes_) state->announce_body();
        collect_done();
        for (const auto& state : active_)
            if (state->head_untold_) state->tell_head();

        long curl_wait = -1;
        curl_multi_timeout(multi_, &curl_wait);
        int wait_ms =
            curl_wait < 0 ? kLongestPollMs : static_cast<int>(std::min<long>(curl_wait, kLongestPollMs));
        if (auto silence_wait = check_silence())
            wait_ms = std::min<int>(wait_ms, static_cast<int>(silence_wait->count()));
        if (wait_ms > 0) curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
    // Stopping: whatever is still running ends as cancelled, and so does anything posted meanwhile.
    for (auto state : std::vector(active_))
        finish(state, cancelled_failure());
    std::lock_guard lock(mutex_);
    for (const Posted& posted : posted_)
        posted.state->complete(cancelled_failure());
    posted_.clear();
    drained_ = true;
    drained_changed_.notify_all();
}

void Driver::handle(const Posted& posted) {
    const auto& state = posted.state;
    if (state->finished()) return;
    switch (posted.command) {
        case Command::Add:
            if (state->cancel_requested_.load())
                state->complete(cancelled_failure());
            else
                begin(state);
            break;
        case Command::Cancel:
            finish(state, cancelled_failure());
            break;
        case Command::ConsumerMoved:
            if (!state->take_consumer_move()) finish(state, cancelled_failure());
            break;
    }
}

void Driver::begin(const std::shared_ptr<TransferState>& state) {
    if (auto failure = state->make_easy(extra_ca_.get())) {
        state->complete(std::move(*failure));
        return;
    }
    if (curl_multi_add_handle(multi_, state->easy_) != CURLM_OK) {
        Failure failure;
        failure.detail = "could not start the transfer";
        finish(state, failure);
        return;
    }
    active_.push_back(state);
}

void Driver::finish(const std::shared_ptr<TransferState>& state, std::optional<Failure> failure) {
    if (state->easy_) {
        curl_multi_remove_handle(multi_, state->easy_);
        curl_easy_cleanup(state->easy_);
        state->easy_ = nullptr;
    }
    std::erase(active_, state);
    state->complete(std::move(failure));
}

void Driver::collect_done() {
    finish_done(multi_, active_, [this](const std::shared_ptr<TransferState>& state, CURLcode code) {
        finish(state, state->end_failure(code));
    });
}

std::optional<std::chrono::milliseconds> Driver::check_silence() {
    const auto now = Clock::now();
    std::optional<std::chrono::milliseconds> next;
    std::vector<std::shared_ptr<TransferState>> expired;  // allocates only when a limit ran out
    for (const auto& state : active_) {
        if (auto wait = state->silence_left(now))
            next = next ? std::min(*next, *wait) : *wait;
        else if (state->silence_ran_out(now))
            expired.push_back(state);
    }
    for (const auto& state : expired)
        finish(state, state->silence_failure());
    return next;
}

}  // namespace velmoran::http::detail
