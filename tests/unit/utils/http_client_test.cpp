#include "utils/http_client.h"

#include "fakes/fake_http_server.h"
#include "fakes/test_pki.h"
#include "support/loop_runner.h"
#include "support/temp_dir.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace vellorin {
namespace {

using namespace std::chrono_literals;
using fakes::FakeHttpServer;
using fakes::FakeReply;
using fakes::FakeRequest;
using http_client::ErrorKind;
using http_client::ProxyMode;
using http_client::Request;
using http_client::Response;
using http_client::TransferError;
namespace asio = boost::asio;

Response _get(testing::LoopRunner& loop, http_client::Client& c, std::string url) {
    Request r;
    r.url = std::move(url);
    return loop.run(c.send(std::move(r)));
}

TEST(HttpClientFactory, KindsResolveToTheirDefaultsAndOverrides) {
    const auto primary = HttpClient::primary_settings();
    EXPECT_EQ(primary.timeouts.connect, 300s);
    EXPECT_EQ(primary.timeouts.read, 300s);
    EXPECT_FALSE(primary.timeouts.total.has_value());
    EXPECT_TRUE(primary.follow_redirects);
    EXPECT_EQ(primary.max_connections, 200);
    EXPECT_FALSE(primary.reuse_connections);
    EXPECT_EQ(primary.proxy, ProxyMode::environment);

    // An override replaces only what it names.
    const auto quick = HttpClient::primary_settings({.timeout = 10s});
    EXPECT_EQ(quick.timeouts.connect, 10s);
    EXPECT_EQ(quick.timeouts.read, 10s);
    EXPECT_TRUE(quick.follow_redirects);
    EXPECT_EQ(quick.tls, primary.tls);

    const auto session = HttpClient::session_settings();
    EXPECT_EQ(session.timeouts.total, 300s);
    EXPECT_EQ(session.max_connections, 200);
    EXPECT_EQ(session.max_connections_per_host, 50);
    EXPECT_FALSE(session.reuse_connections);
    EXPECT_EQ(session.proxy, ProxyMode::environment);
    EXPECT_EQ(HttpClient::session_settings(false).proxy, ProxyMode::none);

    // The provider kind keeps the caller's deadlines as given, unset phases included.
    const auto provider = HttpClient::provider_settings({.connect = 2s, .read = std::nullopt, .total = 9s}, 1024);
    EXPECT_EQ(provider.timeouts.connect, 2s);
    EXPECT_FALSE(provider.timeouts.read.has_value());
    EXPECT_EQ(provider.timeouts.total, 9s);
    EXPECT_FALSE(provider.follow_redirects);
    EXPECT_EQ(provider.proxy, ProxyMode::environment);
    EXPECT_EQ(provider.max_body_bytes, 1024u);
    EXPECT_FALSE(provider.tls);  // the platform's trust store, not the shipped bundle
}

TEST(HttpClientFactory, SharedTlsContextComesFromTheShippedBundle) {
    auto a = HttpClient::create();
    auto b = HttpClient::create_session();
    ASSERT_TRUE(a.settings().tls);
    EXPECT_EQ(a.settings().tls.get(), b.settings().tls.get());
    EXPECT_EQ(a.settings().tls.get(), HttpClient::tls_context().get());
    // The build copies the system bundle beside the executables.
    ASSERT_TRUE(std::filesystem::exists(HttpClient::ca_bundle_path())) << HttpClient::ca_bundle_path();
    EXPECT_EQ(HttpClient::tls_context()->ca_file, HttpClient::ca_bundle_path());
    EXPECT_GT(HttpClient::tls_context()->certificate_count, 0);
}

TEST(HttpClientFactory, VerifiesPeersAgainstTheTrustedAuthorities) {
    fakes::TestPki pki;
    ASSERT_TRUE(pki.ok());
    FakeHttpServer fake(
        [](const FakeRequest& r) {
            if (r.path == "/start") {
                FakeReply redirect = FakeReply::text(302, "");
                redirect.headers.emplace_back("Location", "/final");
                return redirect;
            }
            return FakeReply::text(200, "secure");
        },
        "127.0.0.1", fakes::FakeTls{pki.cert(), pki.key()});
    testing::LoopRunner loop;

    // Trusted: the handshake passes, and the override keeps redirects on.
    auto trusting = HttpClient::create({.timeout = 10s, .verify = pki.ca()});
    auto ok = _get(loop, trusting, fake.base_url() + "/start");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "secure");

    // Not trusted: the shipped bundle does not know the test CA, also with a time-out override.
    for (bool session : {false, true}) {
        SCOPED_TRACE(session);
        auto client = session ? HttpClient::create_session() : HttpClient::create({.timeout = 10s});
        try {
            _get(loop, client, fake.base_url() + "/start");
            ADD_FAILURE() << "an unknown authority was accepted";
        } catch (const TransferError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::tls) << e.what();
        }
    }
    // The blocking kind verifies the same way.
    EXPECT_THROW(HttpClient::create_sync().send(Request{.url = fake.base_url()}), TransferError);
    EXPECT_EQ(HttpClient::create_sync({.verify = pki.ca()}).send(Request{.url = fake.base_url()}).body, "secure");
}

// tinyproxy on loopback, started with a generated configuration and stopped by pid.
class Tinyproxy {
public:
    explicit Tinyproxy(const testing::TempDir& dir) : port_(fakes::closed_port()) {
        const auto conf = dir / "tinyproxy.conf";
        std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                            << "Allow 127.0.0.1\nLogLevel Critical\n";
        std::string c = conf.string();
        char* argv[] = {const_cast<char*>("tinyproxy"), const_cast<char*>("-d"), const_cast<char*>("-c"), c.data(), nullptr};
        if (posix_spawnp(&pid_, "tinyproxy", nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
            return;
        }
        asio::io_context ioc;
        for (int i = 0; i < 100; ++i) {
            asio::ip::tcp::socket s(ioc);
            boost::system::error_code ec;
            s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
            if (!ec) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    ~Tinyproxy() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(HttpClientFactory, ProxiesFromTheEnvironmentWithLoopbackBypass) {
    testing::TempDir dir;
    Tinyproxy proxy(dir);
    ASSERT_TRUE(proxy.ready());
    auto echo = [](const FakeRequest&) { return FakeReply::text(200, "hello"); };
    FakeHttpServer behind_proxy(echo, "127.0.0.2");  // loopback, but not in the bypass list
    FakeHttpServer direct(echo, "127.0.0.1");
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    ScopedEnv http_proxy("http_proxy", proxy_url);
    ScopedEnv https_proxy("https_proxy", proxy_url);
    ScopedEnv no_proxy("no_proxy", "127.0.0.1,::1,localhost");
    ScopedEnv no_proxy_upper("NO_PROXY", "127.0.0.1,::1,localhost");
    testing::LoopRunner loop;

    struct Case {
        const char* name;
        std::function<http_client::Client()> make;
        FakeHttpServer* target;
        bool via_proxy;
    };
    const Case cases[] = {
        {"primary, other loopback address", [] { return HttpClient::create(); }, &behind_proxy, true},
        {"primary, bypassed 127.0.0.1", [] { return HttpClient::create(); }, &direct, false},
        {"session trusting the environment", [] { return HttpClient::create_session(true); }, &behind_proxy, true},
        {"session with trust_env false", [] { return HttpClient::create_session(false); }, &behind_proxy, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = c.target->request_count();
        auto client = c.make();
        auto resp = _get(loop, client, c.target->base_url() + "/probe");
        EXPECT_EQ(resp.body, "hello");
        ASSERT_EQ(c.target->request_count(), before + 1);
        // tinyproxy announces itself in a Via field.
        const auto seen = c.target->requests().back();
        EXPECT_EQ(seen.header("via").has_value(), c.via_proxy);
    }
}

}  // namespace
}  // namespace vellorin
