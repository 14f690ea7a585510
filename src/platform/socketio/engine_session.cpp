#include "platform/socketio/engine_session.h"

#include "platform/log/log.h"

#include <boost/asio/post.hpp>

namespace vellorin::socketio::eio {

namespace asio = boost::asio;

namespace {

// What may already wait when one packet larger than the queue cap is accepted anyway.
constexpr std::size_t SMALL_BACKLOG_BYTES = 64 * 1024;

}  // namespace

Session::Session(Engine::Impl& engine, std::string sid, Transport transport)
    : engine_(&engine),
      sid_(std::move(sid)),
      transport_(transport),
      max_queued_bytes_(engine.options.max_queued_bytes),
      write_timeout_(engine.options.write_timeout),
      reader_done_(engine.ex),
      get_wake_(engine.ex),
      heartbeat_(engine.ex),
      upgrade_timer_(engine.ex),
      noop_timer_(engine.ex) {}

Session::~Session() = default;

void Session::send_packet(std::string packet) {
    if (closed_ || dropping_) {
        return;
    }
    // A packet larger than the cap still goes out when little is waiting: "little", not "nothing",
    // because the last write's bytes stay counted until its completion runs, which may come after
    // the client has already read them.
    std::size_t pending = queued_bytes_ + poll_inflight_bytes_ + ws_inflight_bytes_;
    if (pending > SMALL_BACKLOG_BYTES && pending + packet.size() > max_queued_bytes_) {
        // Not in place: senders loop over the socket table, which closing the session changes.
        dropping_ = true;
        asio::post(get_wake_.get_executor(), [self = shared_from_this()] { self->drop_unread_client(); });
        return;
    }
    queued_bytes_ += packet.size();
    queue_.push_back(std::move(packet));
    wake();
}

// The client isn't taking what it is sent, so nothing queued would reach it: the transport goes at
// once rather than a write deadline later, and what was waiting for it is freed. A write under way
// ends with an error once its socket is closed, and frees its buffers then.
void Session::drop_unread_client() {
    if (closed_) {
        return;
    }
    log::info("🔌 Engine.IO session " + sid_ + " closed: more than " + std::to_string(max_queued_bytes_) +
              " bytes waiting for a client that does not read");
    queue_.clear();
    queued_bytes_ = 0;
    if (ws_) {
        ws_done_ = true;  // no close frame: it would only queue behind what the client never reads
        close_ws_socket();
    }
    if (poll_socket_ != nullptr) {
        boost::system::error_code ignored;
        poll_socket_->close(ignored);
    }
    close("transport error");
}

void Session::close(std::string_view reason) {
    if (closed_) {
        return;
    }
    auto self = shared_from_this();
    closed_ = true;
    heartbeat_.cancel();
    abort_upgrade();
    if (transport_ == Transport::polling) {
        queue_.emplace_back(1, static_cast<char>(EioType::close));
        ++queued_bytes_;
    }
    wake();
    if (engine_ != nullptr) {
        engine_->sessions.erase(sid_);
    }
    if (reason == "ping timeout") {
        log::info("🔌 Engine.IO session " + sid_ + " closed: ping timeout");
    }
    if (auto listener = std::move(listener_)) {
        listener->on_close(reason);
    }
}

void Session::schedule_ping() {
    heartbeat_.expires_after(engine_->options.ping_interval);
    heartbeat_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        auto s = weak.lock();
        if (!ec && s && !s->closed_) {
            s->send_ping();
        }
    });
}

void Session::send_ping() {
    awaiting_pong_ = true;
    send_packet(std::string(1, static_cast<char>(EioType::ping)));
    heartbeat_.expires_after(engine_->options.ping_timeout);
    heartbeat_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        auto s = weak.lock();
        if (!ec && s && s->awaiting_pong_) {
            s->close("ping timeout");
        }
    });
}

void Session::on_packet(const EioView& packet) {
    if (closed_) {
        return;
    }
    if (packet.base64) {
        auto bytes = decode_base64(packet.data);
        if (!bytes) {
            close("parse error");
            return;
        }
        on_binary(*bytes);
        return;
    }
    switch (packet.type) {
        case EioType::message:
            if (listener_) {
                listener_->on_message(packet.data, false);
            }
            break;
        case EioType::pong:
            if (awaiting_pong_) {
                awaiting_pong_ = false;
                schedule_ping();
            }
            break;
        case EioType::close: close("transport close"); break;
        case EioType::noop:
        case EioType::upgrade: break;
        case EioType::ping:  // v4 clients never ping
        case EioType::open: close("parse error"); break;
    }
}

void Session::on_binary(std::string_view bytes) {
    if (!closed_ && listener_) {
        listener_->on_message(bytes, true);
    }
}

}  // namespace vellorin::socketio::eio
