#include "platform/socketio/socketio_server.h"

#include "platform/log/log.h"
#include "platform/loop/loop.h"
#include "platform/socketio/engine.h"
#include "platform/socketio/socketio_packet.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace vellorin::socketio {

namespace asio = boost::asio;
using Json = SocketioServer::Json;

namespace {

constexpr std::string_view DEFAULT_NSP = "/";

struct PendingAck {
    explicit PendingAck(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;  // cancelled when the ack arrives or the socket goes away
    std::optional<Json> result;
};

class SioClient;

void _send_ack_result(SioClient& client, std::uint64_t id, Json result);

}  // namespace

struct SocketioServer::Impl : std::enable_shared_from_this<SocketioServer::Impl> {
    asio::any_io_executor ex;
    SocketioOptions options;
    std::shared_ptr<Engine> engine;
    ConnectHandler connect_handler;
    DisconnectHandler disconnect_handler;
    struct Handlers {
        EventHandler async;
        SyncEventHandler sync;
    };
    std::unordered_map<std::string, Handlers> handlers;
    std::unordered_map<std::string, std::shared_ptr<SioClient>> sockets;

    std::shared_ptr<SioClient> find(const std::string& sid) const {
        auto it = sockets.find(sid);
        return it == sockets.end() ? nullptr : it->second;
    }
};

namespace {

void _log_handler_failure(std::string_view what, std::exception_ptr e) {
    loop::log_failure("Socket.IO " + std::string(what) + " handler", e);
}

void _check_event_name(std::string_view event) {
    if (is_reserved_event_name(event)) {
        throw std::invalid_argument("reserved Socket.IO event name: " + std::string(event));
    }
}

std::string _event_packet(std::string_view event, const Json& data, std::optional<std::uint64_t> id = {}) {
    std::string packet;
    packet.reserve(64);
    packet += '4';
    append_sio_event(packet, DEFAULT_NSP, event, data, id);
    return packet;
}

// One Engine.IO session as the Socket.IO layer sees it. Only the default namespace exists.
class SioClient final : public EngineListener, public std::enable_shared_from_this<SioClient> {
public:
    SioClient(std::weak_ptr<SocketioServer::Impl> server, std::weak_ptr<EngineSession> session, const asio::any_io_executor& ex)
        : server_(std::move(server)), session_(std::move(session)), connect_timer_(ex) {}

    void start_connect_deadline(std::chrono::milliseconds timeout) {
        connect_timer_.expires_after(timeout);
        connect_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (!ec && self && !self->connected_ && !self->ever_connected_) {
                self->close_session("connect timeout");
            }
        });
    }

    void on_message(std::string_view data, bool binary) override;
    void on_close(std::string_view reason) override;

    void send_text(std::string packet) {
        if (auto s = session_.lock()) {
            s->send_packet(std::move(packet));
        }
    }

    std::uint64_t next_ack_id() { return next_ack_id_++; }
    std::unordered_map<std::uint64_t, std::shared_ptr<PendingAck>> acks_;
    const std::string& sid() const { return sid_; }

private:
    void close_session(std::string_view reason) {
        if (auto s = session_.lock()) {
            s->close(reason);
        }
    }
    void handle_connect(SioPacket& packet);
    void handle_event(SioPacket& packet);
    void handle_ack(SioPacket& packet);
    void leave(std::string_view reason);

    std::weak_ptr<SocketioServer::Impl> server_;
    std::weak_ptr<EngineSession> session_;
    asio::steady_timer connect_timer_;
    std::string sid_;
    bool connected_ = false;
    bool ever_connected_ = false;
    std::size_t pending_attachments_ = 0;
    std::uint64_t next_ack_id_ = 0;
};

void SioClient::on_message(std::string_view data, bool binary) {
    if (pending_attachments_ > 0) {
        // Binary arguments are not used by this server: the attachments are swallowed and the
        // event they belong to was already dropped.
        if (!binary) {
            close_session("parse error");
            return;
        }
        --pending_attachments_;
        return;
    }
    if (binary) {
        close_session("parse error");
        return;
    }
    auto packet = decode_sio_packet(data);
    if (!packet) {
        // Includes a reserved event name such as "disconnect": a peer that sends one is broken, so
        // its session ends.
        close_session("parse error");
        return;
    }
    bool ours = packet->nsp == DEFAULT_NSP;
    switch (packet->type) {
        case SioType::connect:
            if (!ours) {
                std::string reply = "44";
                reply += packet->nsp;
                reply += ",{\"message\":\"Invalid namespace\"}";
                send_text(std::move(reply));
                return;
            }
            if (connected_) {
                close_session("parse error");
                return;
            }
            handle_connect(*packet);
            return;
        case SioType::disconnect:
            if (ours && connected_) {
                leave("client namespace disconnect");
            }
            return;
        case SioType::event:
        case SioType::ack:
        case SioType::binary_event:
        case SioType::binary_ack:
            if (!ours || !connected_) {
                // Traffic for a namespace that was never joined: the client and the server disagree
                // about the session, so it ends.
                close_session("parse error");
                return;
            }
            if (packet->type == SioType::binary_event || packet->type == SioType::binary_ack) {
                pending_attachments_ = packet->attachments;
                return;
            }
            if (packet->type == SioType::event) {
                handle_event(*packet);
            } else {
                handle_ack(*packet);
            }
            return;
        case SioType::connect_error: close_session("parse error"); return;
    }
}

void SioClient::handle_connect(SioPacket& packet) {
    auto server = server_.lock();
    if (!server) {
        return;
    }
    Json auth = packet.data ? std::move(*packet.data) : Json::object();
    if (!auth.is_object()) {
        send_text("44{\"message\":\"Invalid auth payload\"}");
        return;
    }
    connect_timer_.cancel();
    sid_ = make_session_id();
    while (server->sockets.count(sid_) != 0) {
        sid_ = make_session_id();
    }
    connected_ = true;
    ever_connected_ = true;
    server->sockets.emplace(sid_, shared_from_this());
    send_text("40{\"sid\":\"" + sid_ + "\"}");
    if (server->connect_handler) {
        asio::co_spawn(server->ex, server->connect_handler(sid_, std::move(auth)), [](std::exception_ptr e) {
            if (e) {
                _log_handler_failure("connect", e);
            }
        });
    }
}

void SioClient::handle_event(SioPacket& packet) {
    auto server = server_.lock();
    if (!server) {
        return;
    }
    Json& data = *packet.data;
    if (!data[0].is_string()) {
        return;  // numeric event names are legal on the wire but nothing here listens to one
    }
    auto it = server->handlers.find(data[0].get_ref<const std::string&>());
    if (it == server->handlers.end()) {
        return;
    }
    data.erase(data.begin());
    auto id = packet.id;
    if (it->second.sync) {
        // The handler may close this session (dropping the engine's hold on us) or re-register
        // itself, so both are kept alive for the call.
        auto self = shared_from_this();
        auto handler = it->second.sync;
        Json result;
        try {
            result = handler(sid_, std::move(data));
        } catch (...) {
            _log_handler_failure("event", std::current_exception());
            return;
        }
        if (id && connected_) {
            _send_ack_result(*this, *id, std::move(result));
        }
        return;
    }
    asio::co_spawn(server->ex, it->second.async(sid_, std::move(data)), [weak = weak_from_this(), id](std::exception_ptr e, Json result) {
        if (e) {
            _log_handler_failure("event", e);
            return;
        }
        auto self = weak.lock();
        if (id && self && self->connected_) {
            _send_ack_result(*self, *id, std::move(result));
        }
    });
}

void SioClient::handle_ack(SioPacket& packet) {
    if (!packet.id) {
        return;
    }
    auto it = acks_.find(*packet.id);
    if (it == acks_.end()) {
        return;
    }
    auto pending = it->second;
    acks_.erase(it);
    pending->result = std::move(*packet.data);
    pending->timer.cancel();
}

void SioClient::leave(std::string_view reason) {
    connected_ = false;
    for (auto& [id, pending] : acks_) {
        pending->timer.cancel();
    }
    acks_.clear();
    auto server = server_.lock();
    if (!server) {
        return;
    }
    auto self = shared_from_this();
    server->sockets.erase(sid_);
    if (server->disconnect_handler) {
        asio::co_spawn(server->ex, server->disconnect_handler(sid_, std::string(reason)), [](std::exception_ptr e) {
            if (e) {
                _log_handler_failure("disconnect", e);
            }
        });
    }
}

void SioClient::on_close(std::string_view reason) {
    connect_timer_.cancel();
    pending_attachments_ = 0;
    if (connected_) {
        leave(reason);
    }
}

void _send_ack_result(SioClient& client, std::uint64_t id, Json result) {
    SioPacket ack;
    ack.type = SioType::ack;
    ack.id = id;
    if (result.is_null()) {
        ack.data = Json::array();
    } else if (result.is_array()) {
        ack.data = std::move(result);
    } else {
        ack.data = Json::array({std::move(result)});
    }
    std::string packet = "4";
    append_sio_packet(packet, ack);
    client.send_text(std::move(packet));
}

}  // namespace

SocketioServer::SocketioServer(asio::any_io_executor ex, SocketioOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->ex = ex;
    impl_->options = options;
    std::weak_ptr<Impl> weak = impl_;
    auto connect_timeout = options.connect_timeout;
    impl_->engine = std::make_shared<Engine>(
        ex, std::move(options),
        [weak, ex, connect_timeout](const std::shared_ptr<EngineSession>& session) -> std::shared_ptr<EngineListener> {
            auto client = std::make_shared<SioClient>(weak, session, ex);
            client->start_connect_deadline(connect_timeout);
            return client;
        });
}

SocketioServer::~SocketioServer() {
    // The handlers usually point at objects that are going away with us; closing the sessions
    // must not call into them.
    impl_->connect_handler = nullptr;
    impl_->disconnect_handler = nullptr;
    impl_->handlers.clear();
    impl_->engine->close_all("server shutting down");
}

std::shared_ptr<http::RawHandler> SocketioServer::raw_handler() { return impl_->engine; }

void SocketioServer::on_connect(ConnectHandler handler) { impl_->connect_handler = std::move(handler); }

void SocketioServer::on_disconnect(DisconnectHandler handler) { impl_->disconnect_handler = std::move(handler); }

void SocketioServer::on(std::string event, EventHandler handler) {
    impl_->handlers[std::move(event)] = Impl::Handlers{std::move(handler), nullptr};
}

void SocketioServer::on_sync(std::string event, SyncEventHandler handler) {
    impl_->handlers[std::move(event)] = Impl::Handlers{nullptr, std::move(handler)};
}

bool SocketioServer::send(const std::string& sid, std::string_view event, const Json& data) {
    _check_event_name(event);
    auto client = impl_->find(sid);
    if (!client) {
        return false;
    }
    client->send_text(_event_packet(event, data));
    return true;
}

asio::awaitable<void> SocketioServer::emit(std::string sid, std::string event, Json data) {
    send(sid, event, data);
    co_return;
}

void SocketioServer::send_to(const std::vector<std::string>& sids, std::string_view event, const Json& data) {
    _check_event_name(event);
    if (sids.empty()) {
        return;
    }
    std::string packet = _event_packet(event, data);
    for (const auto& sid : sids) {
        if (auto client = impl_->find(sid)) {
            client->send_text(packet);
        }
    }
}

void SocketioServer::send_all(std::string_view event, const Json& data) {
    _check_event_name(event);
    if (impl_->sockets.empty()) {
        return;
    }
    std::string packet = _event_packet(event, data);
    for (auto& [sid, client] : impl_->sockets) {
        client->send_text(packet);
    }
}

asio::awaitable<void> SocketioServer::emit_all(std::string event, Json data) {
    send_all(event, data);
    co_return;
}

asio::awaitable<std::optional<Json>> SocketioServer::emit_with_ack(std::string sid, std::string event, Json data,
                                                                   std::chrono::milliseconds timeout) {
    _check_event_name(event);
    auto client = impl_->find(sid);
    if (!client) {
        co_return std::nullopt;
    }
    auto id = client->next_ack_id();
    auto pending = std::make_shared<PendingAck>(impl_->ex);
    pending->timer.expires_after(timeout);
    client->acks_.emplace(id, pending);
    client->send_text(_event_packet(event, data, id));
    std::weak_ptr<SioClient> weak = client;
    client.reset();
    co_await pending->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (auto c = weak.lock()) {
        c->acks_.erase(id);
    }
    co_return std::move(pending->result);
}

void SocketioServer::close_all() { impl_->engine->close_all("server shutting down"); }

void SocketioServer::stop() { impl_->engine->stop("server shutting down"); }

std::size_t SocketioServer::session_count() const { return impl_->engine->session_count(); }

std::size_t SocketioServer::socket_count() const { return impl_->sockets.size(); }

std::size_t SocketioServer::held_poll_count() const { return impl_->engine->held_poll_count(); }

}  // namespace vellorin::socketio
