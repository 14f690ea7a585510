#pragma once
// One Engine.IO session: its packet queue under the byte cap, the heartbeat, and the state its two
// transports share. The polling and WebSocket sides are defined in their own units
// (engine_polling.cpp, engine_websocket.cpp); the state stays private to this class.
// Platform-internal.

#include "platform/socketio/engine.h"
#include "platform/socketio/engine_reply.h"
#include "platform/socketio/engine_request.h"
#include "platform/socketio/engineio_packet.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vellorin::socketio::eio {

struct WsStream;  // engine_websocket.h

class Session final : public EngineSession, public std::enable_shared_from_this<Session> {
public:
    Session(Engine::Impl& engine, std::string sid, Transport transport);
    ~Session() override;

    const std::string& sid() const override { return sid_; }
    void send_packet(std::string packet) override;
    void close(std::string_view reason) override;
    bool closed() const override { return closed_; }

    Transport transport() const { return transport_; }
    bool upgrading() const { return upgrading_; }
    void set_listener(std::shared_ptr<EngineListener> listener) { listener_ = std::move(listener); }
    void start_heartbeat() { schedule_ping(); }
    // The engine is going; the session must not reach back into it.
    void detach_engine() { engine_ = nullptr; }
    // One packet that arrived on the session's current transport (a POST record or a WS frame).
    void on_packet(const EioView& packet);
    void on_binary(std::string_view bytes);
    void wake() {
        if (get_held_) {
            get_wake_.cancel();
        }
        pump_ws();
    }

    // The polling side.
    bool get_held() const { return get_held_; }
    // Marks a GET as held and returns its number, which tells it from earlier ones.
    std::uint64_t hold_get();
    bool holds_get(std::uint64_t poll_id) const { return get_held_ && get_seq_ == poll_id; }
    // The held GET waits while nothing is queued and the session goes on polling.
    bool get_waits() const { return queue_.empty() && !closed_ && transport_ == Transport::polling; }
    boost::asio::awaitable<void> wait_for_get();
    void release_get() { get_held_ = false; }
    // The body of the answer to a GET; until `end_poll_write` its bytes still count against the cap,
    // and `socket` is closed if the client stops taking what it is sent.
    std::string take_poll_body(boost::asio::ip::tcp::socket& socket);
    void end_poll_write();
    bool post_active() const { return post_active_; }
    void set_post_active(bool active) { post_active_ = active; }

    // The WebSocket side.
    // A session opened on a WebSocket: `open_packet` goes first.
    void open_on_websocket(std::shared_ptr<WsStream> ws, std::string open_packet);
    // Starts writing the queue on the WebSocket unless a write is already under way; once the
    // session is closed and the queue is empty, sends the close frame instead.
    void pump_ws();
    void begin_upgrade(std::shared_ptr<WsStream> probe);
    bool probing_with(const std::shared_ptr<WsStream>& ws) const { return probe_ == ws; }
    void on_probe_answered();
    void abort_upgrade();
    void complete_upgrade(std::shared_ptr<WsStream> ws);
    // Reads the session's WebSocket until it ends; returns when it has.
    boost::asio::awaitable<void> run_ws_reader();

private:
    void drop_unread_client();
    void schedule_ping();
    void send_ping();
    void tick_noop();
    void close_ws_socket();
    void write_next();
    void set_cork(bool on);
    void read_ws();
    void on_ws_read(const boost::beast::error_code& ec);
    void on_ws_message();

    Engine::Impl* engine_;
    std::string sid_;
    Transport transport_;
    bool upgrading_ = false;
    bool closed_ = false;
    bool get_held_ = false;
    std::uint64_t get_seq_ = 0;  // tells the current held GET from earlier ones
    bool post_active_ = false;
    bool awaiting_pong_ = false;
    std::vector<std::string> queue_;
    // Bytes not yet handed to the kernel: what is queued, what the polling answer being written
    // carries, and what is left of the WebSocket batch. Their sum is held under the queue cap.
    std::size_t queued_bytes_ = 0;
    std::size_t poll_inflight_bytes_ = 0;
    std::size_t ws_inflight_bytes_ = 0;
    boost::asio::ip::tcp::socket* poll_socket_ = nullptr;  // the polling answer's socket while it is written
    std::shared_ptr<WsStream> ws_;
    bool ws_corked_ = false;
    std::shared_ptr<WsStream> probe_;
    std::shared_ptr<EngineListener> listener_;

    const std::size_t max_queued_bytes_;
    bool dropping_ = false;  // over the queue cap; the session closes on the next turn of the loop
    const std::chrono::milliseconds write_timeout_;

    // The WebSocket side's only writer state: one message in flight at a time, each packet its own
    // message. `ws_batch_` holds what was taken from the queue, written from `ws_batch_pos_` on.
    bool ws_writing_ = false;
    bool ws_done_ = false;  // the close frame went out, or a write failed
    std::vector<std::string> ws_batch_;
    std::size_t ws_batch_pos_ = 0;
    boost::beast::flat_buffer ws_read_buffer_;
    bool ws_reading_ = false;  // the reader runs from plain completion handlers, no coroutine

    boost::asio::steady_timer reader_done_;  // the handler call that took the stream waits on it

    boost::asio::steady_timer get_wake_;  // the held GET sleeps on it; cancel() wakes it
    boost::asio::steady_timer heartbeat_;
    boost::asio::steady_timer upgrade_timer_;
    boost::asio::steady_timer noop_timer_;
};

}  // namespace vellorin::socketio::eio

namespace vellorin::socketio {

struct Engine::Impl {
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
    using Outcome = boost::asio::awaitable<http::RawOutcome>;

    boost::asio::any_io_executor ex;
    SocketioOptions options;
    OpenHandler on_open;
    std::unordered_map<std::string, std::shared_ptr<eio::Session>> sessions;
    std::string open_tail_polling;  // the open packet after the sid, precomputed
    std::string open_tail_ws;
    std::vector<EioView> scratch;  // reused for every POST body
    std::size_t held_gets = 0;
    bool stopping = false;  // set by stop(): no session is opened any more

    Impl(boost::asio::any_io_executor e, SocketioOptions o, OpenHandler h);

    bool origin_ok(std::string_view origin) const;
    std::shared_ptr<eio::Session> find(const std::string& sid);
    std::shared_ptr<eio::Session> open_session(eio::Transport transport);
    void attach_listener(const std::shared_ptr<eio::Session>& s);
    std::string open_packet(const std::string& sid, eio::Transport transport) const;

    // engine.cpp
    Outcome fail(boost::beast::tcp_stream& stream, eio::ReplyContext& ctx, bool upgrade, eio::EioError e);
    Outcome preflight(boost::beast::tcp_stream& stream, eio::ReplyContext& ctx, Request& req);
    // engine_polling.cpp
    Outcome polling_handshake(boost::beast::tcp_stream& stream, eio::ReplyContext& ctx);
    Outcome poll_get(std::shared_ptr<eio::Session> s, boost::beast::tcp_stream& stream, eio::ReplyContext& ctx);
    Outcome poll_post(std::shared_ptr<eio::Session> s, boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
                      eio::ReplyContext& ctx);
    // engine_websocket.cpp
    Outcome websocket_open(boost::beast::tcp_stream& stream, Request& req);
    Outcome websocket_upgrade(std::shared_ptr<eio::Session> s, boost::beast::tcp_stream& stream, Request& req);
    boost::asio::awaitable<std::shared_ptr<eio::WsStream>> accept_ws(boost::beast::tcp_stream& stream, Request& req);
};

}  // namespace vellorin::socketio
