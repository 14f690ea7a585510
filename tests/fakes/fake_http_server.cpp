#include "fakes/fake_http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <cctype>

namespace vellorin::fakes {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool _iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string _reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 421: return "Misdirected Request";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

std::string _hex(std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[n % 16]);
        n /= 16;
    } while (n);
    return out;
}

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (_iequals(k, name)) {
            return v;
        }
    }
    return std::nullopt;
}

nlohmann::ordered_json FakeRequest::json() const { return nlohmann::ordered_json::parse(body); }

FakeReply FakeReply::json(int status, const nlohmann::ordered_json& body) { return text(status, body.dump(), "application/json"); }

FakeReply FakeReply::text(int status, std::string body, std::string content_type) {
    FakeReply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    r.pieces.push_back({std::move(body), Millis(0)});
    return r;
}

FakeReply FakeReply::sse(const std::vector<nlohmann::ordered_json>& events, Millis gap) {
    FakeReply r;
    r.chunked = true;
    r.headers.emplace_back("Content-Type", "text/event-stream");
    r.headers.emplace_back("Cache-Control", "no-cache");
    for (const auto& e : events) {
        r.pieces.push_back({"data: " + e.dump() + "\n\n", gap});
    }
    r.pieces.push_back({"data: [DONE]\n\n", gap});
    return r;
}

struct FakeHttpServer::Impl {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::optional<asio::ssl::context> ssl;
    std::thread thread;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    Handler handler;
    std::vector<FakeRequest> requests;
    std::optional<std::chrono::steady_clock::time_point> peer_gone;
    std::uint64_t connections = 0;
    int active = 0;
    int max_active = 0;

    struct Active {
        Impl* impl;
        explicit Active(Impl* i) : impl(i) {
            std::lock_guard lock(impl->mu);
            impl->max_active = std::max(impl->max_active, ++impl->active);
        }
        ~Active() {
            std::lock_guard lock(impl->mu);
            --impl->active;
        }
    };

    FakeReply handle(const FakeRequest& req) {
        Handler h;
        {
            std::lock_guard lock(mu);
            requests.push_back(req);
            h = handler;
        }
        return h(req);
    }

    void mark_gone(std::uint64_t id, std::uint64_t latest_id) {
        std::lock_guard lock(mu);
        if (id == latest_id) {
            peer_gone = std::chrono::steady_clock::now();
        }
        cv.notify_all();
    }

    template <class Stream>
    asio::awaitable<void> session(std::shared_ptr<Stream> stream, tcp::socket& socket, std::uint64_t id) {
        std::optional<Active> active_guard(std::in_place, this);
        boost::system::error_code ec;
        boost::beast::flat_buffer buf;
        http::request<http::string_body> req;
        co_await http::async_read(*stream, buf, req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            mark_gone(id, id);
            co_return;
        }
        FakeRequest fr;
        fr.method = std::string(req.method_string());
        fr.target = std::string(req.target());
        std::string path = fr.target;
        if (auto p = path.find("://"); p != std::string::npos) {
            auto slash = path.find('/', p + 3);
            path = slash == std::string::npos ? "/" : path.substr(slash);
        }
        fr.path = path.substr(0, path.find('?'));
        for (const auto& f : req) {
            fr.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        }
        fr.body = req.body();
        FakeReply reply = handle(fr);

        // Watches the peer while the reply is written: a read that ends means it went away.
        auto gone = std::make_shared<bool>(false);
        auto watch = std::make_shared<std::array<char, 256>>();
        auto self = this;
        auto reader = [self, stream, gone, watch, id](auto&& again) -> void {
            stream->async_read_some(asio::buffer(*watch), [self, stream, gone, watch, id, again](boost::system::error_code e, std::size_t) {
                if (e) {
                    *gone = true;
                    self->mark_gone(id, self->latest_id());
                    return;
                }
                again(again);
            });
        };
        reader(reader);

        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto pause = [&](Millis d) -> asio::awaitable<void> {
            if (d.count() > 0) {
                timer.expires_after(d);
                boost::system::error_code tec;
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, tec));
            }
        };
        if (reply.hang) {
            while (!*gone) {
                co_await pause(Millis(20));
            }
            co_return;
        }
        co_await pause(reply.delay);
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + _reason(reply.status) + "\r\n";
        for (const auto& [k, v] : reply.headers) {
            head += k + ": " + v + "\r\n";
        }
        std::size_t total = 0;
        for (const auto& p : reply.pieces) {
            total += p.data.size();
        }
        if (reply.chunked) {
            head += "Transfer-Encoding: chunked\r\n";
        } else {
            head += "Content-Length: " + std::to_string(reply.drop ? total + 1000 : total) + "\r\n";
        }
        head += "Connection: close\r\n\r\n";
        co_await asio::async_write(*stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
        for (const auto& p : reply.pieces) {
            if (ec || *gone) {
                co_return;
            }
            co_await pause(p.delay);
            if (*gone) {
                co_return;
            }
            std::string out = reply.chunked ? _hex(p.data.size()) + "\r\n" + p.data + "\r\n" : p.data;
            co_await asio::async_write(*stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        }
        if (!ec && reply.chunked && !reply.drop) {
            co_await asio::async_write(*stream, asio::buffer(std::string("0\r\n\r\n")), asio::redirect_error(asio::use_awaitable, ec));
        }
        // The reply is complete: the client may now count the connection as free.
        active_guard.reset();
        // Closing our side ends the exchange; the watcher sees the peer's close too.
        socket.shutdown(tcp::socket::shutdown_send, ec);
        co_await pause(Millis(50));
        socket.close(ec);
    }

    std::uint64_t latest_id() {
        std::lock_guard lock(mu);
        return connections;
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                co_return;
            }
            std::uint64_t id;
            {
                std::lock_guard lock(mu);
                id = ++connections;
                peer_gone.reset();
            }
            if (ssl) {
                auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), *ssl);
                asio::co_spawn(ioc, tls_session(stream, id), asio::detached);
            } else {
                auto stream = std::make_shared<tcp::socket>(std::move(socket));
                asio::co_spawn(ioc, session(stream, *stream, id), asio::detached);
            }
        }
    }

    asio::awaitable<void> tls_session(std::shared_ptr<asio::ssl::stream<tcp::socket>> stream, std::uint64_t id) {
        boost::system::error_code ec;
        co_await stream->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            mark_gone(id, id);
            co_return;
        }
        co_await session(stream, stream->next_layer(), id);
    }
};

FakeHttpServer::FakeHttpServer(Handler handler, std::string address, std::optional<FakeTls> tls)
    : impl_(std::make_unique<Impl>()), address_(std::move(address)), tls_(tls.has_value()) {
    impl_->handler = std::move(handler);
    if (tls) {
        impl_->ssl.emplace(asio::ssl::context::tls_server);
        impl_->ssl->use_certificate_chain_file(tls->cert_file);
        impl_->ssl->use_private_key_file(tls->key_file, asio::ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address(address_), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakeHttpServer::~FakeHttpServer() {
    impl_->ioc.stop();
    impl_->thread.join();
}

std::string FakeHttpServer::base_url() const { return std::string(tls_ ? "https://" : "http://") + address_ + ":" + std::to_string(port_); }

std::vector<FakeRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

std::size_t FakeHttpServer::request_count() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests.size();
}

std::optional<std::chrono::steady_clock::time_point> FakeHttpServer::wait_peer_gone(Millis timeout) const {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait_for(lock, timeout, [&] { return impl_->peer_gone.has_value(); });
    return impl_->peer_gone;
}

int FakeHttpServer::max_concurrent() const {
    std::lock_guard lock(impl_->mu);
    return impl_->max_active;
}

void FakeHttpServer::set_handler(Handler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->handler = std::move(handler);
}

std::uint16_t closed_port() {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = a.local_endpoint().port();
    a.close();
    return port;
}

}  // namespace vellorin::fakes
