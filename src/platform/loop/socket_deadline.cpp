#include "platform/loop/socket_deadline.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vellorin::loop {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct SocketDeadline::State {
    explicit State(tcp::socket& s) : socket(&s), timer(s.get_executor()) {}
    tcp::socket* socket;
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::steady_clock::time_point wake_at;  // when the watchdog's current sleep ends
    bool armed = false;
    bool done = false;
    bool expired = false;
    // Set instead of `socket` for a socket bound to the io_context's own executor.
    IoContextTcpSocket* io_socket = nullptr;
    explicit State(IoContextTcpSocket& s) : socket(nullptr), timer(s.get_executor()), io_socket(&s) {}
};

namespace {

// Re-arming to a later time only moves `deadline`; the watchdog notices when its current sleep
// ends, so arming is a store and not a timer operation. Only a deadline earlier than that sleep's
// end (a short write deadline after a long idle one) moves the timer, which happens about once per
// sleep, not once per request. When idle it wakes every 30 s, which costs nothing measurable.
asio::awaitable<void> _watch(std::shared_ptr<SocketDeadline::State> s) {
    while (!s->done) {
        auto now = std::chrono::steady_clock::now();
        if (s->armed && now >= s->deadline) {
            s->expired = true;
            boost::system::error_code ignored;
            if (s->socket != nullptr) {
                s->socket->close(ignored);
            } else {
                s->io_socket->close(ignored);
            }
            co_return;
        }
        s->wake_at = s->armed ? s->deadline : now + std::chrono::seconds(30);
        s->timer.expires_at(s->wake_at);
        // operation_aborted here is either the destructor (done) or an earlier deadline.
        co_await s->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

SocketDeadline::SocketDeadline(tcp::socket& socket) : state_(std::make_shared<State>(socket)) {
    // The watchdog only waits on its timer and closes a socket; it has nothing to report.
    asio::co_spawn(socket.get_executor(), _watch(state_), asio::detached);
}

SocketDeadline::SocketDeadline(IoContextTcpSocket& socket) : state_(std::make_shared<State>(socket)) {
    asio::co_spawn(socket.get_executor(), _watch(state_), asio::detached);
}

SocketDeadline::~SocketDeadline() {
    state_->done = true;
    state_->timer.cancel();
}

void SocketDeadline::arm(std::chrono::steady_clock::duration d) {
    state_->deadline = std::chrono::steady_clock::now() + d;
    state_->armed = true;
    if (state_->deadline < state_->wake_at) {
        state_->wake_at = state_->deadline;
        state_->timer.cancel();
    }
}

void SocketDeadline::disarm() { state_->armed = false; }

bool SocketDeadline::expired() const { return state_->expired; }

}  // namespace vellorin::loop
