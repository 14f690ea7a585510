#include "platform/ws_client/ws_client.h"

#include "fakes/fake_http_server.h"
#include "fakes/test_pki.h"
#include "support/loop_runner.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vellorin::ws_client {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// What a scripted peer does on one accepted connection, with blocking calls on its own thread.
struct PeerOps {
    virtual ~PeerOps() = default;
    virtual void text(const std::string& s) = 0;
    virtual void binary(const std::string& s) = 0;
    virtual void close(websocket::close_code code) = 0;
    virtual void drop() = 0;       // the TCP connection goes without a close frame
    virtual void wait_gone() = 0;  // reads until the client's side is gone
};

template <class Stream>
struct Ops : PeerOps {
    explicit Ops(Stream& s) : ws(s) {}
    void text(const std::string& s) override {
        ws.text(true);
        ws.write(asio::buffer(s));
    }
    void binary(const std::string& s) override {
        ws.binary(true);
        ws.write(asio::buffer(s));
    }
    void close(websocket::close_code code) override { ws.close(code); }
    void drop() override { boost::beast::get_lowest_layer(ws).close(); }
    void wait_gone() override {
        boost::beast::flat_buffer b;
        boost::system::error_code ec;
        while (!ec) {
            ws.read(b, ec);
        }
    }
    Stream& ws;
};

// A WebSocket server on 127.0.0.1 that serves connections one after another with `script`.
class WsPeer {
public:
    using Script = std::function<void(PeerOps&)>;

    explicit WsPeer(Script script, const fakes::TestPki* pki = nullptr)
        : script_(std::move(script)), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        if (pki) {
            tls_.emplace(asio::ssl::context::tls_server);
            tls_->use_certificate_chain_file(pki->cert());
            tls_->use_private_key_file(pki->key(), asio::ssl::context::pem);
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~WsPeer() {
        stop_ = true;
        // A connection of our own wakes the blocking accept, which then sees the stop.
        boost::system::error_code ec;
        asio::io_context wake;
        tcp::socket s(wake);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), ec);
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string url(const char* scheme = "ws", const char* host = "127.0.0.1") const {
        return std::string(scheme) + "://" + host + ":" + std::to_string(port()) + "/ws?clientId=abc";
    }
    // True once a script's wait_gone saw the client go, within `limit`.
    bool wait_client_gone(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [this] { return gone_; });
    }

private:
    template <class Stream>
    void run(Stream& ws) {
        ws.accept();
        Ops<Stream> ops(ws);
        struct Recorder : PeerOps {
            Recorder(Ops<Stream>& o, WsPeer& p) : inner(o), peer(p) {}
            void text(const std::string& s) override { inner.text(s); }
            void binary(const std::string& s) override { inner.binary(s); }
            void close(websocket::close_code c) override { inner.close(c); }
            void drop() override { inner.drop(); }
            void wait_gone() override {
                inner.wait_gone();
                std::lock_guard lock(peer.mutex_);
                peer.gone_ = true;
                peer.cv_.notify_all();
            }
            Ops<Stream>& inner;
            WsPeer& peer;
        } recorder(ops, *this);
        script_(recorder);
    }

    void serve() {
        while (true) {
            tcp::socket socket(ioc_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (stop_ || ec) {
                return;
            }
            try {
                if (tls_) {
                    websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket), *tls_);
                    ws.next_layer().handshake(asio::ssl::stream_base::server);
                    run(ws);
                } else {
                    websocket::stream<tcp::socket> ws(std::move(socket));
                    run(ws);
                }
            } catch (const std::exception&) {
                // The client went away or refused us: the next connection is served.
            }
        }
    }

    Script script_;
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::optional<asio::ssl::context> tls_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool gone_ = false;
    std::thread thread_;
};

using Reads = std::vector<std::optional<Message>>;

// Connects and reads `n` times; the last read's failure, if any, is rethrown.
asio::awaitable<Reads> read_n(std::string url, int n, ConnectOptions options = {}) {
    auto c = co_await Connection::connect(std::move(url), options);
    Reads out;
    for (int i = 0; i < n; ++i) {
        out.push_back(co_await c.read());
    }
    co_await c.close();
    co_return out;
}

TEST(WsClient, TextBinaryAndNormalClose) {
    WsPeer peer([](PeerOps& p) {
        p.text("hello");
        p.binary(std::string("\x00\x01\x02", 3));
        p.close(websocket::close_code::normal);
    });
    testing::LoopRunner loop;
    const auto reads = loop.run(read_n(peer.url(), 4));
    ASSERT_EQ(reads.size(), 4u);
    ASSERT_TRUE(reads[0] && reads[1]);
    EXPECT_TRUE(reads[0]->text);
    EXPECT_EQ(reads[0]->data, "hello");
    EXPECT_FALSE(reads[1]->text);
    EXPECT_EQ(reads[1]->data, std::string("\x00\x01\x02", 3));
    EXPECT_FALSE(reads[2]);  // the normal close
    EXPECT_FALSE(reads[3]);  // and it stays closed
}

TEST(WsClient, AbnormalEndsAreReadErrors) {
    const std::pair<const char*, WsPeer::Script> cases[] = {
        {"close 1011", [](PeerOps& p) { p.close(websocket::close_code::internal_error); }},
        {"close 1001", [](PeerOps& p) { p.close(websocket::close_code::going_away); }},
        {"dropped", [](PeerOps& p) { p.drop(); }},
    };
    for (const auto& [name, script] : cases) {
        SCOPED_TRACE(name);
        WsPeer peer(script);
        testing::LoopRunner loop;
        EXPECT_THROW(loop.run(read_n(peer.url(), 1)), ReadError);
    }
}

TEST(WsClient, MessagesPastTheBoundEndTheConnection) {
    WsPeer peer([](PeerOps& p) {
        p.text(std::string(1024, 'a'));  // exactly the bound: delivered
        p.text(std::string(1025, 'b'));
        p.wait_gone();
    });
    testing::LoopRunner loop;
    ConnectOptions options;
    options.max_message_bytes = 1024;
    auto reads = loop.run([&]() -> asio::awaitable<std::pair<std::size_t, bool>> {
        auto c = co_await Connection::connect(peer.url(), options);
        auto first = co_await c.read();
        bool refused = false;
        try {
            co_await c.read();
        } catch (const ReadError&) {
            refused = true;
        }
        co_return std::pair{first ? first->data.size() : 0, refused};
    }());
    EXPECT_EQ(reads.first, 1024u);
    EXPECT_TRUE(reads.second);
    EXPECT_TRUE(peer.wait_client_gone(std::chrono::seconds(10)));
}

TEST(WsClient, CancellationClosesTheSocketAtOnce) {
    WsPeer peer([](PeerOps& p) {
        p.text("ready");
        p.wait_gone();
    });
    testing::LoopRunner loop;
    asio::cancellation_signal signal;
    auto fut = asio::co_spawn(
        loop.ioc,
        [&]() -> asio::awaitable<void> {
            auto c = co_await Connection::connect(peer.url());
            auto first = co_await c.read();
            EXPECT_EQ(first ? first->data : "", "ready");
            // Runs once the next read is pending.
            asio::post(loop.ioc, [&] { signal.emit(asio::cancellation_type::terminal); });
            co_await c.read();
        },
        asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        loop.ioc.run_one();
    }
    try {
        fut.get();
        ADD_FAILURE() << "the cancelled read returned";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    // The peer sees the connection end while the client's loop does nothing more.
    EXPECT_TRUE(peer.wait_client_gone(std::chrono::seconds(10)));
}

TEST(WsClient, ConnectFailures) {
    // Accepted by the kernel's backlog but never answered: only the handshake deadline ends it.
    asio::io_context silent_ctx;
    tcp::acceptor silent(silent_ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string silent_url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/ws";
    const std::string cases[] = {
        "ws://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/ws",  // refused
        silent_url,
        "http://127.0.0.1:1/ws",  // not a WebSocket URL
        "ws:///ws",               // no host
    };
    ConnectOptions options;
    options.handshake_timeout = std::chrono::milliseconds(300);
    for (const auto& url : cases) {
        SCOPED_TRACE(url);
        testing::LoopRunner loop;
        EXPECT_THROW(loop.run(read_n(url, 0, options)), ConnectError);
    }
    // A server that answers the upgrade with an error page.
    fakes::FakeHttpServer http([](const fakes::FakeRequest&) { return fakes::FakeReply::text(404, "no socket here"); });
    testing::LoopRunner loop;
    EXPECT_THROW(loop.run(read_n("ws://127.0.0.1:" + std::to_string(http.port()) + "/ws", 0, options)), ConnectError);
}

TEST(WsClient, SecureSocketVerifiesThePeer) {
    fakes::TestPki pki;
    ASSERT_TRUE(pki.ok());
    WsPeer peer(
        [](PeerOps& p) {
            p.text("secure");
            p.close(websocket::close_code::normal);
        },
        &pki);
    ConnectOptions trusted;
    trusted.ca_file = pki.ca();
    {
        testing::LoopRunner loop;
        const auto reads = loop.run(read_n(peer.url("wss"), 2, trusted));
        ASSERT_TRUE(reads[0]);
        EXPECT_EQ(reads[0]->data, "secure");
        EXPECT_FALSE(reads[1]);
    }
    // An authority we do not trust, or a name the certificate does not carry.
    const std::pair<std::string, ConnectOptions> refused[] = {{peer.url("wss"), ConnectOptions{}}, {peer.url("wss", "localhost"), trusted}};
    for (const auto& [url, options] : refused) {
        SCOPED_TRACE(url);
        testing::LoopRunner loop;
        EXPECT_THROW(loop.run(read_n(url, 1, options)), ConnectError);
    }
}

}  // namespace
}  // namespace vellorin::ws_client
