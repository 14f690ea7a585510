#include "platform/http/server.h"

#include "platform/http/errors.h"
#include "platform/http/file_sender.h"
#include "platform/http/head_writer.h"
#include "platform/http/raw_handler.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"
#include "platform/log/log.h"
#include "platform/loop/loop.h"
#include "platform/loop/socket_deadline.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>


namespace vellorin::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t HEADER_LIMIT = 64 * 1024;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool _is_state_changing(std::string_view method) {
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    asio::io_context& ioc;
    const Router& router;
    ServerOptions options;
    tcp::acceptor acceptor;
    std::vector<std::pair<std::string, std::shared_ptr<RawHandler>>> raw;
    bool stopping = false;

    Impl(asio::io_context& c, const Router& r, ServerOptions o)
        : ioc(c), router(r), options(std::move(o)), acceptor(c) {}

    asio::awaitable<void> accept_loop() {
        auto self = shared_from_this();
        while (!stopping) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec) {
                if (ec == asio::error::operation_aborted || stopping) {
                    break;
                }
                // Out of descriptors and the like: keep serving the connections we have.
                log::error("accept failed: " + ec.message());
                co_await loop::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            socket.set_option(tcp::no_delay(true));
            asio::co_spawn(ioc, run_session(beast::tcp_stream(std::move(socket))), [](std::exception_ptr e) {
                if (e) {
                    try {
                        std::rethrow_exception(e);
                    } catch (const std::exception& ex) {
                        log::error(std::string("http session failed: ") + ex.what());
                    } catch (...) {
                    }
                }
            });
        }
    }

    // Answers from the session itself (before routing) go through here.
    static asio::awaitable<bool> write_simple(beast::tcp_stream& stream, unsigned version, int status,
                                              std::string detail, bool keep_alive) {
        Response r = error_response(status, detail);
        co_return co_await write_response(stream, r, version, keep_alive, false);
    }

    asio::awaitable<void> run_session(beast::tcp_stream stream) {
        auto self = shared_from_this();
        loop::SocketDeadline deadline(stream.socket());
        deadline.arm(options.idle_timeout);
        co_await serve_requests(stream, deadline);
    }

    asio::awaitable<void> serve_requests(beast::tcp_stream& stream, loop::SocketDeadline& deadline) {
        beast::flat_buffer buffer;
        for (;;) {
            bhttp::request_parser<bhttp::string_body> parser;
            parser.header_limit(HEADER_LIMIT);
            parser.body_limit(options.max_body_bytes);
            deadline.arm(options.idle_timeout);
            auto [ec, n] = co_await bhttp::async_read_header(stream.socket(), buffer, parser, use_tuple);
            if (ec) {
                if (ec == bhttp::error::header_limit) {
                    co_await write_simple(stream, 11, 431, "Request Header Fields Too Large", false);
                } else if (ec == bhttp::error::body_limit) {
                    // A declared Content-Length over the limit is refused before any body is read.
                    co_await write_simple(stream, 11, 413, "Request body too large", false);
                } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                           ec != beast::error::timeout && ec != asio::error::connection_reset &&
                           ec != asio::error::operation_aborted) {
                    co_await write_simple(stream, 11, 400, "Bad Request", false);
                }
                break;
            }
            auto& header = parser.get();
            unsigned version = header.version();
            auto host = header[bhttp::field::host];
            if (!is_loopback_host(host)) {
                co_await write_simple(stream, version, 400, "Invalid host header", false);
                break;
            }

            std::string_view target = header.target();
            RawHandler* raw_handler = nullptr;
            for (auto& [prefix, h] : raw) {
                if (target.substr(0, prefix.size()) == prefix) {
                    raw_handler = h.get();
                    break;
                }
            }
            if (raw_handler) {
                deadline.disarm();
                RawOutcome outcome = co_await raw_handler->handle(stream, buffer, parser);
                if (outcome == RawOutcome::keep_alive) {
                    continue;
                }
                if (outcome == RawOutcome::close) {
                    beast::error_code ignored;
                    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                }
                co_return;
            }

            if (header[bhttp::field::expect] == "100-continue") {
                bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
                co_await bhttp::async_write(stream, cont, use_tuple);
            }
            deadline.arm(options.read_timeout);
            auto [rec, rn] = co_await bhttp::async_read(stream.socket(), buffer, parser, use_tuple);
            if (rec) {
                if (rec == bhttp::error::body_limit) {
                    co_await write_simple(stream, version, 413, "Request body too large", false);
                } else if (rec != bhttp::error::end_of_stream && rec != beast::error::timeout &&
                           rec != asio::error::connection_reset) {
                    co_await write_simple(stream, version, 400, "Bad Request", false);
                }
                break;
            }
            deadline.disarm();

            auto msg = parser.release();
            bool keep_alive = msg.keep_alive();
            Request req;
            req.method = std::string(msg.method_string());
            req.target = std::string(msg.target());
            for (const auto& f : msg) {
                req.headers.add(std::string(f.name_string()), std::string(f.value()));
            }
            req.body = std::move(msg.body());
            if (!parse_request_target(req)) {
                if (!co_await write_simple(stream, version, 400, "Bad Request", keep_alive) || !keep_alive) {
                    break;
                }
                continue;
            }
            if (auto origin = req.header("Origin"); origin && _is_state_changing(req.method) &&
                                                    !options.origins.allows(*origin)) {
                if (!co_await write_simple(stream, version, 403, "Origin not allowed", keep_alive) ||
                    !keep_alive) {
                    break;
                }
                continue;
            }

            Response res = co_await router.dispatch(req);
            bool head = req.method == "HEAD";
            bool ok;
            if (res.file) {
                ok = co_await send_file(stream, req, res, version, keep_alive, head);
            } else {
                ok = co_await write_response(stream, res, version, keep_alive, head);
            }
            for (auto& work : res.after) {
                loop::spawn_task(ioc.get_executor(), work(), "after " + req.path);
            }
            if (!ok) {
                break;
            }
            if (!keep_alive) {
                beast::error_code ignored;
                stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                break;
            }
        }
    }
};

HttpServer::HttpServer(asio::io_context& ioc, const Router& router, ServerOptions options)
    : impl_(std::make_shared<Impl>(ioc, router, std::move(options))) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::mount_raw(std::string prefix, std::shared_ptr<RawHandler> handler) {
    impl_->raw.emplace_back(std::move(prefix), std::move(handler));
}

std::uint16_t HttpServer::listen() {
    auto address = asio::ip::make_address(impl_->options.address);
    tcp::endpoint ep(address, impl_->options.port);
    auto& acc = impl_->acceptor;
    acc.open(ep.protocol());
    acc.set_option(asio::socket_base::reuse_address(true));
    acc.bind(ep);
    acc.listen(asio::socket_base::max_listen_connections);
    return acc.local_endpoint().port();
}

void HttpServer::start() {
    asio::co_spawn(impl_->ioc, impl_->accept_loop(), [](std::exception_ptr e) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                log::error(std::string("accept loop ended: ") + ex.what());
            } catch (...) {
            }
        }
    });
}

void HttpServer::stop() {
    if (!impl_ || impl_->stopping) {
        return;
    }
    impl_->stopping = true;
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
}

}  // namespace vellorin::http
