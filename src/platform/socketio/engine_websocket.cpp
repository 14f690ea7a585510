// The WebSocket transport: sessions opened on a WebSocket, the upgrade of a polling session, and
// the session's WebSocket writer and reader.

#include "platform/socketio/engine_websocket.h"

#include "platform/log/log.h"
#include "platform/socketio/engine_session.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vellorin::socketio {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace eio {

namespace {

// A WebSocket close handshake or upgrade accept that stalls longer than this is abandoned.
constexpr std::chrono::seconds WS_HANDSHAKE_TIMEOUT{10};

}  // namespace

void Session::open_on_websocket(std::shared_ptr<WsStream> ws, std::string open_packet) {
    ws_ = std::move(ws);
    queued_bytes_ += open_packet.size();
    queue_.push_back(std::move(open_packet));
}

void Session::close_ws_socket() {
    boost::system::error_code ignored;
    ws_->next_layer().close(ignored);
}

void Session::pump_ws() {
    if (ws_writing_ || ws_done_ || !ws_ || transport_ != Transport::websocket) {
        return;
    }
    if (!queue_.empty()) {
        ws_writing_ = true;
        ws_batch_.clear();
        ws_batch_.swap(queue_);
        ws_batch_pos_ = 0;
        ws_inflight_bytes_ += queued_bytes_;
        queued_bytes_ = 0;
        // Many runs streaming at once queue many small messages; corked, the kernel sends them in
        // a few segments instead of one per message (the uncork at the batch's end flushes).
        set_cork(ws_batch_.size() > 1);
        write_next();
        return;
    }
    if (closed_) {
        // No status in the close frame: clients see 1005 (no status received).
        ws_done_ = true;
        ws_writing_ = true;
        ws_->deadline.arm(write_timeout_);
        ws_->async_close(websocket::close_reason{}, [self = shared_from_this()](const beast::error_code&) {
            self->ws_writing_ = false;
            self->ws_->deadline.disarm();
        });
        return;
    }
    ws_->deadline.disarm();
}

// Writes the batch back to back, one message per packet, then takes whatever was queued meanwhile.
void Session::set_cork(bool on) {
    if (on == ws_corked_) {
        return;
    }
    ws_corked_ = on;
    const int value = on ? 1 : 0;
    ::setsockopt(ws_->next_layer().native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

void Session::write_next() {
    if (ws_batch_pos_ == ws_batch_.size()) {
        set_cork(false);
        ws_writing_ = false;
        pump_ws();
        return;
    }
    const std::string& packet = ws_batch_[ws_batch_pos_];
    // Beast writes a message in one operation, so progress is counted per message: each must be
    // taken within the deadline, however long the whole batch takes.
    ws_->deadline.arm(write_timeout_);
    ws_->async_write(asio::buffer(packet), [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
        if (ec) {
            if (self->ws_->deadline.expired() && !self->closed_) {
                log::info("🔌 Engine.IO session " + self->sid_ + " closed: the client stopped reading");
            }
            self->ws_done_ = true;
            self->ws_writing_ = false;
            self->ws_batch_.clear();
            self->ws_inflight_bytes_ = 0;
            self->close("transport error");
            self->queue_.clear();
            self->queued_bytes_ = 0;
            return;
        }
        std::string& written = self->ws_batch_[self->ws_batch_pos_];
        self->ws_inflight_bytes_ -= written.size();
        std::string().swap(written);
        ++self->ws_batch_pos_;
        self->write_next();
    });
}

void Session::begin_upgrade(std::shared_ptr<WsStream> probe) {
    upgrading_ = true;
    probe_ = std::move(probe);
    upgrade_timer_.expires_after(engine_->options.upgrade_timeout);
    upgrade_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        auto s = weak.lock();
        if (!ec && s && s->upgrading_) {
            s->abort_upgrade();
        }
    });
}

void Session::on_probe_answered() {
    // The client sends `5` only once its in-flight GET has returned, so release it now and keep
    // releasing any GET that comes in until the upgrade ends.
    tick_noop();
}

void Session::tick_noop() {
    if (!upgrading_ || closed_) {
        return;
    }
    if (get_held_ && queue_.empty()) {
        send_packet(std::string(1, static_cast<char>(EioType::noop)));
    }
    noop_timer_.expires_after(engine_->options.upgrade_noop_interval);
    noop_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        auto s = weak.lock();
        if (!ec && s) {
            s->tick_noop();
        }
    });
}

void Session::abort_upgrade() {
    upgrading_ = false;
    upgrade_timer_.cancel();
    noop_timer_.cancel();
    if (probe_) {
        beast::error_code ignored;
        probe_->next_layer().close(ignored);
        probe_.reset();
    }
}

void Session::complete_upgrade(std::shared_ptr<WsStream> ws) {
    upgrading_ = false;
    upgrade_timer_.cancel();
    noop_timer_.cancel();
    probe_.reset();
    transport_ = Transport::websocket;
    ws_ = std::move(ws);
    wake();  // a GET still held answers `6` and leaves the queue to the WebSocket
}

asio::awaitable<void> Session::run_ws_reader() {
    ws_reading_ = true;
    read_ws();
    while (ws_reading_) {
        reader_done_.expires_at(asio::steady_timer::time_point::max());
        co_await reader_done_.async_wait(AS_TUPLE);
    }
}

void Session::read_ws() {
    ws_->async_read(ws_read_buffer_, [self = shared_from_this()](const beast::error_code& ec, std::size_t) { self->on_ws_read(ec); });
}

void Session::on_ws_read(const beast::error_code& ec) {
    if (ec) {
        close(ec == websocket::error::message_too_big ? "parse error" : "transport close");
    } else {
        try {
            on_ws_message();
        } catch (const std::exception& e) {
            // Nothing above may take the loop down; the session can't be trusted after this.
            log::error(std::string("❌ Engine.IO WebSocket message handling failed: ") + e.what());
            close("transport error");
        } catch (...) {
            log::error("❌ Engine.IO WebSocket message handling failed");
            close("transport error");
        }
        ws_read_buffer_.consume(ws_read_buffer_.size());
        if (!closed_) {
            read_ws();
            return;
        }
    }
    ws_reading_ = false;
    reader_done_.cancel();
}

void Session::on_ws_message() {
    std::string_view data(static_cast<const char*>(ws_read_buffer_.data().data()), ws_read_buffer_.size());
    if (ws_->got_binary()) {
        on_binary(data);
    } else if (auto packet = decode_eio_text(data)) {
        on_packet(*packet);
    } else {
        close("parse error");
    }
}

}  // namespace eio

using eio::Session;
using eio::Transport;
using eio::WsSocket;
using eio::WsStream;

asio::awaitable<std::shared_ptr<WsStream>> Engine::Impl::accept_ws(beast::tcp_stream& stream, Request& req) {
    // The HTTP session keeps its (now empty) tcp_stream until this handler returns. The socket
    // moves to the io_context's concrete executor; anything but an io_context can't carry it.
    asio::any_io_executor stream_ex = stream.get_executor();
    const auto* io_ex = stream_ex.target<asio::io_context::executor_type>();
    if (io_ex == nullptr) {
        co_return nullptr;
    }
    beast::error_code ec;
    asio::ip::tcp::socket plain = stream.release_socket();
    auto protocol = plain.local_endpoint(ec).protocol();
    if (ec) {
        co_return nullptr;
    }
    auto fd = plain.release(ec);
    if (ec) {
        co_return nullptr;
    }
    WsSocket socket(*io_ex);
    socket.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        co_return nullptr;
    }
    auto ws = std::make_shared<WsStream>(std::move(socket));
    // Each packet is its own small frame; without this, Nagle holds a reply back for the peer's
    // delayed ACK and a ping/pong round trip costs tens of milliseconds.
    beast::error_code ignored;
    ws->next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = eio::WS_HANDSHAKE_TIMEOUT;
    t.idle_timeout = websocket::stream_base::none();  // the Engine.IO heartbeat watches liveness
    t.keep_alive_pings = false;
    ws->set_option(t);
    ws->read_message_max(options.max_payload);
    ws->auto_fragment(false);
    ws->text(true);
    ws->deadline.arm(options.write_timeout);
    auto [aec] = co_await ws->async_accept(req, eio::AS_TUPLE);
    ws->deadline.disarm();
    if (aec) {
        co_return nullptr;
    }
    co_return ws;
}

asio::awaitable<http::RawOutcome> Engine::Impl::websocket_open(beast::tcp_stream& stream, Request& req) {
    auto ws = co_await accept_ws(stream, req);
    if (!ws) {
        co_return http::RawOutcome::taken;
    }
    if (stopping) {
        // The stop came while the handshake was under way.
        ws->deadline.arm(options.write_timeout);
        co_await ws->async_close(websocket::close_reason{}, eio::AS_TUPLE);
        co_return http::RawOutcome::taken;
    }
    auto s = open_session(Transport::websocket);
    s->open_on_websocket(ws, open_packet(s->sid(), Transport::websocket));
    attach_listener(s);
    s->pump_ws();
    co_await s->run_ws_reader();
    co_return http::RawOutcome::taken;
}

asio::awaitable<http::RawOutcome> Engine::Impl::websocket_upgrade(std::shared_ptr<Session> s, beast::tcp_stream& stream, Request& req) {
    auto ws = co_await accept_ws(stream, req);
    if (!ws) {
        co_return http::RawOutcome::taken;
    }
    if (s->closed() || s->upgrading() || s->transport() != Transport::polling) {
        ws->deadline.arm(options.write_timeout);
        co_await ws->async_close(websocket::close_reason{}, eio::AS_TUPLE);
        co_return http::RawOutcome::taken;
    }
    s->begin_upgrade(ws);
    beast::flat_buffer buffer;
    bool probed = false;
    for (;;) {
        auto [ec, n] = co_await ws->async_read(buffer, eio::AS_TUPLE);
        if (ec || s->closed() || !s->upgrading() || !s->probing_with(ws)) {
            if (s->probing_with(ws)) {
                s->abort_upgrade();
            }
            co_return http::RawOutcome::taken;
        }
        std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
        bool is_text = !ws->got_binary();
        if (is_text && !probed && data == "2probe") {
            buffer.consume(buffer.size());
            ws->deadline.arm(options.write_timeout);
            auto [wec, wn] = co_await ws->async_write(asio::buffer(std::string_view("3probe")), eio::AS_TUPLE);
            ws->deadline.disarm();
            if (wec || s->closed() || !s->probing_with(ws)) {
                if (s->probing_with(ws)) {
                    s->abort_upgrade();
                }
                co_return http::RawOutcome::taken;
            }
            probed = true;
            s->on_probe_answered();
            continue;
        }
        if (is_text && data == "5") {
            buffer.consume(buffer.size());
            break;
        }
        // Anything else on a probe means this WebSocket is not the session's; the polling side goes on.
        s->abort_upgrade();
        co_return http::RawOutcome::taken;
    }
    s->complete_upgrade(ws);
    co_await s->run_ws_reader();
    co_return http::RawOutcome::taken;
}

}  // namespace vellorin::socketio
