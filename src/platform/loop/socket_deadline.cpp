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
    explicit State(IoContextTcpSocket& s) : io_socket(&s), timer(s.get_executor()) {}
    tcp::socket* socket = nullptr;
    IoContextTcpSocket* io_socket = nullptr;  // set instead of `socket` for the other socket type
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point deadline;
    bool armed = false;
    bool done = false;
    bool expired = false;
};

namespace {

// Re-arming only moves `deadline`; the watchdog notices when its current sleep ends, so arming is
// a store and not a timer operation. When idle it wakes every 30 s, which costs nothing measurable.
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
        s->timer.expires_at(s->armed ? s->deadline : now + std::chrono::seconds(30));
        auto [ec] = co_await s->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return;
        }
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
}

void SocketDeadline::disarm() { state_->armed = false; }

bool SocketDeadline::expired() const { return state_->expired; }

}  // namespace vellorin::loop
