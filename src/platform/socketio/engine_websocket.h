#pragma once
// The WebSocket a session runs on, or probes with during an upgrade. Platform-internal.

#include "platform/loop/socket_deadline.h"

#include <boost/beast/websocket/stream.hpp>

#include <utility>

namespace vellorin::socketio::eio {

// Over the bare socket: the Engine.IO heartbeat already watches liveness, and a tcp_stream would
// run its per-operation deadline bookkeeping on every frame. The WebSocket's own timer still
// bounds the accept and close handshakes.
// The socket is bound to the io_context's own executor type: a type-erased executor would be
// copied and dispatched through on every read and write.
using WsSocket = loop::IoContextTcpSocket;

// Each WebSocket carries the watchdog that bounds its writes. Arming it is a clock read and a
// store, so it stays on the hot path; it is declared after the stream and so stops before the
// socket goes.
struct WsStream : boost::beast::websocket::stream<WsSocket> {
    explicit WsStream(WsSocket socket) : boost::beast::websocket::stream<WsSocket>(std::move(socket)), deadline(next_layer()) {}
    loop::SocketDeadline deadline;
};

}  // namespace vellorin::socketio::eio
