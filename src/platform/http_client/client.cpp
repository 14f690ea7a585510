#include "platform/http_client/client.h"

#include "platform/http_client/tls_context.h"
#include "platform/text/text.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <future>
#include <unordered_map>

namespace vellorin::http_client {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Above this many unread bytes a streamed transfer is paused until the reader catches up.
constexpr std::size_t STREAM_HIGH_WATER = 1 << 20;

// A header line or error text as libcurl hands it over: its line ending dropped, then the
// spaces and tabs around it.
std::string_view _curl_line_text(std::string_view s) { return text::trim_ows(s.substr(0, s.find_last_not_of(" \t\r\n") + 1)); }

ErrorKind _error_kind(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return ErrorKind::connect;
        case CURLE_OPERATION_TIMEDOUT: return ErrorKind::timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED: return ErrorKind::tls;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_PROXY: return ErrorKind::network;
        default: return ErrorKind::other;
    }
}

TransferError _transfer_error(CURLcode code, const char* errbuf) {
    std::string msg = curl_easy_strerror(code);
    if (errbuf && *errbuf) {
        msg += ": ";
        msg += _curl_line_text(errbuf);
    }
    return TransferError(_error_kind(code), std::move(msg));
}

// The URL after redirects; null when libcurl has none.
const char* _effective_url(CURL* easy) {
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    return url;
}

std::exception_ptr _aborted() { return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)); }

// libcurl keeps global state (TLS library, resolver) that must be set up before the first handle
// and from one thread; a function-local static does both.
void _ensure_curl_global() {
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (text::iequals(h.name, name)) {
            return h.value;
        }
    }
    return std::nullopt;
}

// One libcurl transfer and what the awaiting side knows of it. Touched only on the loop.
struct Transfer : std::enable_shared_from_this<Transfer> {
    CURL* easy = nullptr;
    curl_slist* request_headers = nullptr;
    std::weak_ptr<Multi> multi;
    asio::any_io_executor ex;
    Request request;  // keeps the body alive while libcurl sends it
    bool streaming = false;
    bool follow_redirects = true;
    std::size_t max_body = 0;  // whole answers only; 0 is unlimited
    bool oversized = false;    // the body went past max_body and the transfer was stopped

    int status = 0;
    std::vector<Header> headers;
    std::vector<Header> block;  // header block being received
    bool block_has_location = false;
    std::string url;
    bool headers_done = false;

    std::string buffer;  // body received and not yet handed over
    bool paused = false;
    bool finished = false;
    std::exception_ptr error;
    char errbuf[CURL_ERROR_SIZE] = {};

    std::optional<Duration> idle;
    Clock::time_point last_activity;
    std::unique_ptr<asio::steady_timer> idle_timer;

    // The one coroutine waiting for progress, type-erased.
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void complete() = 0;
    };
    template <class H>
    struct WaiterOf : Waiter {
        explicit WaiterOf(H h) : handler(std::move(h)) {}
        void complete() override { std::move(handler)(boost::system::error_code()); }
        H handler;
    };
    std::unique_ptr<Waiter> waiter;
    asio::cancellation_slot waiter_slot;

    ~Transfer() {
        if (easy) {
            curl_easy_cleanup(easy);
        }
        if (request_headers) {
            curl_slist_free_all(request_headers);
        }
    }

    void notify();
    void fail(std::exception_ptr e);  // ends the transfer without a response
    void abort(std::exception_ptr e);
    void touch() { last_activity = Clock::now(); }
    void arm_idle_timer(Clock::time_point deadline);
    void resume_if_paused();

    static size_t on_header(char* data, size_t size, size_t n, void* user);
    static size_t on_body(char* data, size_t size, size_t n, void* user);
    static int on_prereq(void* user, char*, char*, int, int);
};

// The multi handle of one client, with the sockets and the timer libcurl asks us to watch.
class Multi : public std::enable_shared_from_this<Multi> {
public:
    Multi(asio::any_io_executor ex, const ClientSettings& s) : ex_(ex), timer_(ex) {
        _ensure_curl_global();
        m_ = curl_multi_init();
        curl_multi_setopt(m_, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
        curl_multi_setopt(m_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(m_, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
        curl_multi_setopt(m_, CURLMOPT_TIMERDATA, this);
        if (s.max_connections > 0) {
            curl_multi_setopt(m_, CURLMOPT_MAX_TOTAL_CONNECTIONS, s.max_connections);
        }
        if (s.max_connections_per_host > 0) {
            curl_multi_setopt(m_, CURLMOPT_MAX_HOST_CONNECTIONS, s.max_connections_per_host);
        }
    }

    ~Multi() {
        for (auto& [easy, t] : transfers_) {
            curl_multi_remove_handle(m_, easy);
            t->fail(std::make_exception_ptr(TransferError(ErrorKind::other, "client closed")));
        }
        transfers_.clear();
        for (auto& [fd, rec] : sockets_) {
            rec->released = true;
            rec->d.release();
        }
        sockets_.clear();
        // libcurl may close cached connections during cleanup; the sockets are no longer ours.
        curl_multi_setopt(m_, CURLMOPT_SOCKETFUNCTION, nullptr);
        curl_multi_setopt(m_, CURLMOPT_TIMERFUNCTION, nullptr);
        curl_multi_cleanup(m_);
    }

    const asio::any_io_executor& executor() const { return ex_; }

    void add(const std::shared_ptr<Transfer>& t) {
        transfers_.emplace(t->easy, t);
        if (CURLMcode rc = curl_multi_add_handle(m_, t->easy); rc != CURLM_OK) {
            transfers_.erase(t->easy);
            t->fail(std::make_exception_ptr(TransferError(ErrorKind::other, curl_multi_strerror(rc))));
        }
    }

    // Takes the transfer out of libcurl; a transfer still running loses its connection.
    void remove(Transfer& t) {
        auto it = transfers_.find(t.easy);
        if (it == transfers_.end()) {
            return;
        }
        auto keep = it->second;
        transfers_.erase(it);
        curl_multi_remove_handle(m_, t.easy);
    }

    void close_all(std::exception_ptr e) {
        auto all = transfers_;
        for (auto& [easy, t] : all) {
            t->abort(e ? e : std::make_exception_ptr(TransferError(ErrorKind::other, "client closed")));
        }
    }

    void kick() { socket_action(CURL_SOCKET_TIMEOUT, 0); }

private:
    struct Socket {
        explicit Socket(asio::any_io_executor ex) : d(ex) {}
        asio::posix::stream_descriptor d;
        curl_socket_t fd = CURL_SOCKET_BAD;
        int want = 0;
        bool reading = false;
        bool writing = false;
        bool released = false;
    };

    static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
        auto* self = static_cast<Multi*>(userp);
        if (what == CURL_POLL_REMOVE) {
            self->release(s);
            return 0;
        }
        auto it = self->sockets_.find(s);
        if (it != self->sockets_.end() && socketp != it->second.get()) {
            // The number was closed without a removal and reused; drop the stale watch first.
            self->release(s);
            it = self->sockets_.end();
        }
        if (it == self->sockets_.end()) {
            auto rec = std::make_shared<Socket>(self->ex_);
            rec->fd = s;
            boost::system::error_code ec;
            rec->d.assign(s, ec);
            if (ec) {
                return -1;
            }
            it = self->sockets_.emplace(s, std::move(rec)).first;
            curl_multi_assign(self->m_, s, it->second.get());
        }
        it->second->want = what;
        self->arm(it->second);
        return 0;
    }

    void release(curl_socket_t s) {
        auto it = sockets_.find(s);
        if (it == sockets_.end()) {
            return;
        }
        it->second->released = true;
        it->second->d.release();  // cancels the pending waits; libcurl closes the descriptor
        sockets_.erase(it);
    }

    void arm(const std::shared_ptr<Socket>& rec) {
        if ((rec->want & CURL_POLL_IN) && !rec->reading) {
            rec->reading = true;
            rec->d.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this(), rec](boost::system::error_code ec) {
                rec->reading = false;
                self->on_ready(rec, ec, CURL_CSELECT_IN);
            });
        }
        if ((rec->want & CURL_POLL_OUT) && !rec->writing) {
            rec->writing = true;
            rec->d.async_wait(asio::posix::descriptor_base::wait_write, [self = shared_from_this(), rec](boost::system::error_code ec) {
                rec->writing = false;
                self->on_ready(rec, ec, CURL_CSELECT_OUT);
            });
        }
    }

    void on_ready(const std::shared_ptr<Socket>& rec, boost::system::error_code ec, int flag) {
        if (rec->released || ec == asio::error::operation_aborted) {
            return;
        }
        socket_action(rec->fd, ec ? CURL_CSELECT_ERR : flag);
        if (!rec->released) {
            arm(rec);
        }
    }

    static int on_timer(CURLM*, long timeout_ms, void* userp) {
        auto* self = static_cast<Multi*>(userp);
        self->timer_.cancel();
        if (timeout_ms < 0) {
            return 0;
        }
        // Even a zero time-out goes through the timer: libcurl must not be re-entered from here.
        self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        self->timer_.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
            if (auto self = weak.lock(); self && !ec) {
                self->socket_action(CURL_SOCKET_TIMEOUT, 0);
            }
        });
        return 0;
    }

    void socket_action(curl_socket_t s, int flags) {
        auto keep = shared_from_this();
        int running = 0;
        curl_multi_socket_action(m_, s, flags, &running);
        collect_done();
    }

    void collect_done() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m_, &left)) {
            if (msg->msg != CURLMSG_DONE) {
                continue;
            }
            auto it = transfers_.find(msg->easy_handle);
            if (it == transfers_.end()) {
                continue;
            }
            const CURLcode result = msg->data.result;
            auto t = it->second;
            transfers_.erase(it);
            curl_multi_remove_handle(m_, t->easy);
            if (t->idle_timer) {
                t->idle_timer->cancel();
            }
            if (t->finished) {
                continue;
            }
            if (result != CURLE_OK) {
                t->fail(std::make_exception_ptr(
                    t->oversized ? TransferError(ErrorKind::other, "answer larger than " + std::to_string(t->max_body) + " bytes")
                                 : _transfer_error(result, t->errbuf)));
                continue;
            }
            if (!t->headers_done) {
                long code = 0;
                curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
                t->status = static_cast<int>(code);
                t->headers = std::move(t->block);
                t->headers_done = true;
            }
            if (const char* url = _effective_url(t->easy)) {
                t->url = url;
            }
            t->finished = true;
            t->notify();
        }
    }

    CURLM* m_ = nullptr;
    asio::any_io_executor ex_;
    asio::steady_timer timer_;
    std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
};

void Transfer::notify() {
    if (!waiter) {
        return;
    }
    waiter_slot.clear();
    waiter_slot = {};
    // Posted: the waiter may call back into libcurl, which must not happen inside its callbacks.
    std::shared_ptr<Waiter> w(std::move(waiter));
    asio::post(ex, [w] { w->complete(); });
}

void Transfer::fail(std::exception_ptr e) {
    if (finished) {
        return;
    }
    finished = true;
    error = std::move(e);
    if (idle_timer) {
        idle_timer->cancel();
    }
    notify();
}

void Transfer::abort(std::exception_ptr e) {
    auto keep = shared_from_this();
    if (auto m = multi.lock()) {
        m->remove(*this);
    }
    fail(std::move(e));
}

void Transfer::arm_idle_timer(Clock::time_point deadline) {
    idle_timer->expires_at(deadline);
    idle_timer->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto t = weak.lock();
        if (!t || ec || t->finished) {
            return;
        }
        const auto due = t->last_activity + *t->idle;
        if (t->paused || Clock::now() < due) {
            // A paused transfer is silent because our reader is slow, not the peer.
            t->arm_idle_timer(t->paused ? Clock::now() + *t->idle : due);
            return;
        }
        t->abort(std::make_exception_ptr(
            TransferError(ErrorKind::timeout, "Read timed out after " + std::to_string(t->idle->count()) + " milliseconds")));
    });
}

void Transfer::resume_if_paused() {
    if (paused && !finished) {
        paused = false;
        touch();
        curl_easy_pause(easy, CURLPAUSE_CONT);
        if (auto m = multi.lock()) {
            m->kick();
        }
    }
}

size_t Transfer::on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    t->touch();
    if (line.starts_with("HTTP/")) {
        t->block.clear();
        t->block_has_location = false;
        return len;
    }
    if (_curl_line_text(line).empty()) {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        const bool interim = code < 200;
        const bool redirected = t->follow_redirects && code >= 300 && code < 400 && t->block_has_location;
        if (!interim && !redirected && !t->headers_done) {
            t->status = static_cast<int>(code);
            t->headers = std::move(t->block);
            t->block.clear();
            if (const char* url = _effective_url(t->easy)) {
                t->url = url;
            }
            t->headers_done = true;
            t->notify();
        }
        return len;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return len;
    }
    Header h{std::string(_curl_line_text(line.substr(0, colon))), std::string(_curl_line_text(line.substr(colon + 1)))};
    if (text::iequals(h.name, "location")) {
        t->block_has_location = true;
    }
    t->block.push_back(std::move(h));
    return len;
}

size_t Transfer::on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    if (t->finished) {
        return 0;  // aborted from our side; makes libcurl stop at once
    }
    if (t->streaming && t->buffer.size() >= STREAM_HIGH_WATER) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (!t->streaming && t->max_body > 0 && t->buffer.size() + len > t->max_body) {
        t->oversized = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    t->touch();
    t->buffer.append(data, len);
    if (t->streaming) {
        t->notify();
    }
    return len;
}

int Transfer::on_prereq(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    // The connection is up and the request is about to go out: the read deadline starts now.
    t->touch();
    if (t->idle && !t->idle_timer) {
        if (auto m = t->multi.lock()) {
            t->idle_timer = std::make_unique<asio::steady_timer>(m->executor());
            t->arm_idle_timer(t->last_activity + *t->idle);
        }
    }
    return CURL_PREREQFUNC_OK;
}

namespace {

long _ms(Duration d) { return static_cast<long>(std::max<Duration::rep>(1, d.count())); }

void _configure(Transfer& t, const ClientSettings& s) {
    CURL* e = t.easy;
    const Request& r = t.request;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    if (r.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        if (r.method != "POST") {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }
        if (r.method == "POST" || !r.body.empty()) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        }
    }
    for (const auto& h : r.headers) {
        const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        t.request_headers = curl_slist_append(t.request_headers, line.c_str());
    }
    // A 100-continue round trip only adds latency for the small bodies sent here.
    t.request_headers = curl_slist_append(t.request_headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.request_headers);

    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, s.follow_redirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, s.max_redirects);

    const Timeouts& to = r.timeouts ? *r.timeouts : s.timeouts;
    if (to.connect) {
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, _ms(*to.connect));
    }
    if (to.total) {
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, _ms(*to.total));
    }
    t.idle = to.read;

    if (!s.reuse_connections) {
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    }
    if (s.proxy == ProxyMode::none) {
        // An empty proxy disables every proxy, the environment's included.
        curl_easy_setopt(e, CURLOPT_PROXY, "");
    }

    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (s.tls && s.tls->ca_file) {
        curl_easy_setopt(e, CURLOPT_CAINFO, s.tls->ca_file->c_str());
        // Only the given authorities: the compiled-in CA directory would add the system's.
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, s.tls->ca_file->c_str());
        curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    }

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
}

// Stores the awaiting coroutine's handler in the transfer. The initiation is stateless and takes
// the transfer by pointer, so nothing it holds outlives the await.
struct _WaitInitiation {
    template <class Handler>
    void operator()(Handler handler, Transfer* t) const {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            // The connection closes here and now, so a cancelled run frees its upstream before
            // anything else happens on the loop; completing the wait clears this very slot, so
            // that part runs just after the slot's handler returns.
            slot.assign([weak = t->weak_from_this(), ex = t->ex](asio::cancellation_type) {
                if (auto t = weak.lock()) {
                    if (auto m = t->multi.lock()) {
                        m->remove(*t);
                    }
                }
                asio::post(ex, [weak] {
                    if (auto t = weak.lock()) {
                        t->abort(_aborted());
                    }
                });
            });
            t->waiter_slot = slot;
        }
        t->waiter = std::make_unique<Transfer::WaiterOf<Handler>>(std::move(handler));
    }
};

// Suspends until the transfer reports progress; completes with success only, the transfer's
// state says what happened. Cancelling the awaiting coroutine aborts the transfer (closing its
// connection). The caller's frame holds the transfer for as long as the wait lasts.
asio::awaitable<void> _wait(Transfer& transfer) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(_WaitInitiation{}, asio::use_awaitable,
                                                                                                 &transfer);
}

void _rethrow(const Transfer& t) {
    if (t.error) {
        std::rethrow_exception(t.error);
    }
}

}  // namespace

ResponseStream& ResponseStream::operator=(ResponseStream&& other) noexcept {
    if (this != &other) {
        cancel();
        t_ = std::move(other.t_);
    }
    return *this;
}

ResponseStream::~ResponseStream() { cancel(); }

int ResponseStream::status() const { return t_ ? t_->status : 0; }

const std::vector<Header>& ResponseStream::headers() const {
    static const std::vector<Header> none;
    return t_ ? t_->headers : none;
}

std::optional<std::string_view> ResponseStream::header(std::string_view name) const {
    for (const auto& h : headers()) {
        if (text::iequals(h.name, name)) {
            return h.value;
        }
    }
    return std::nullopt;
}

const std::string& ResponseStream::url() const {
    static const std::string none;
    return t_ ? t_->url : none;
}

asio::awaitable<std::optional<std::string>> ResponseStream::next() {
    auto t = t_;
    if (!t) {
        co_return std::nullopt;
    }
    for (;;) {
        if (!t->buffer.empty()) {
            std::string out;
            out.swap(t->buffer);
            t->resume_if_paused();
            co_return out;
        }
        if (t->finished) {
            _rethrow(*t);
            co_return std::nullopt;
        }
        t->resume_if_paused();
        co_await _wait(*t);
    }
}

asio::awaitable<std::string> ResponseStream::read_all() {
    std::string body;
    while (auto piece = co_await next()) {
        body += *piece;
    }
    co_return body;
}

void ResponseStream::cancel() {
    if (t_ && !t_->finished) {
        t_->abort(_aborted());
    }
}

Client::Client(ClientSettings settings) : settings_(std::move(settings)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&& other) noexcept {
    if (this != &other) {
        close();
        settings_ = std::move(other.settings_);
        multi_ = std::move(other.multi_);
        closed_ = other.closed_;
    }
    return *this;
}
Client::~Client() { close(); }

void Client::close() {
    closed_ = true;
    if (multi_) {
        auto m = std::move(multi_);
        m->close_all(nullptr);
    }
}

std::shared_ptr<Transfer> Client::start(const asio::any_io_executor& ex, Request request, bool streaming) {
    if (closed_) {
        throw TransferError(ErrorKind::other, "client closed");
    }
    if (!multi_) {
        multi_ = std::make_shared<Multi>(ex, settings_);
    }
    auto t = std::make_shared<Transfer>();
    t->easy = curl_easy_init();
    if (!t->easy) {
        throw TransferError(ErrorKind::other, "cannot create a transfer");
    }
    t->multi = multi_;
    t->ex = multi_->executor();
    t->request = std::move(request);
    t->streaming = streaming;
    t->follow_redirects = settings_.follow_redirects;
    t->max_body = settings_.max_body_bytes;
    _configure(*t, settings_);
    multi_->add(t);
    return t;
}

asio::awaitable<Response> Client::send(Request request) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto t = start(ex, std::move(request), false);
    while (!t->finished) {
        co_await _wait(*t);
    }
    _rethrow(*t);
    Response r;
    r.status = t->status;
    r.headers = std::move(t->headers);
    r.body = std::move(t->buffer);
    r.url = std::move(t->url);
    co_return r;
}

asio::awaitable<ResponseStream> Client::open(Request request) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto t = start(ex, std::move(request), true);
    ResponseStream stream(t);  // aborts the transfer if this coroutine fails or is cancelled
    while (!t->headers_done && !t->finished) {
        co_await _wait(*t);
    }
    if (!t->headers_done) {
        _rethrow(*t);
    }
    co_return stream;
}

SyncClient::SyncClient(ClientSettings settings) : settings_(std::move(settings)) {}

Response SyncClient::send(Request request) {
    if (closed_) {
        throw TransferError(ErrorKind::other, "client closed");
    }
    // A private loop for the one transfer keeps a single transfer engine for both kinds.
    asio::io_context ioc;
    Client client(settings_);
    auto fut = asio::co_spawn(ioc, client.send(std::move(request)), asio::use_future);
    // Run only until the answer is in: libcurl may leave a timer armed that would keep run() busy.
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready && ioc.run_one() > 0) {
    }
    client.close();
    ioc.poll();
    return fut.get();
}

}  // namespace vellorin::http_client
