// SSE streaming through our outbound client beside Node's fetch, against one local server.
//
//   sse_bench [--chunks N] [--gap-us G] [--rounds R] [--node PATH]
//       serves N chunks (default 10000), one every G µs (default 100), and runs each client R times
//       (default 3), alternating; prints one JSON object per run and a summary table.
//   sse_bench --client URL
//       reads the stream once with vellorin's http_client and prints its figures as JSON.
//
// Both clients first read a one-chunk stream, so one-time set-up (module loading, TLS library
// initialisation) stays out of the figures.
// Every event carries the server's CLOCK_MONOTONIC time taken just before the write, so
// "delay" is from the chunk entering the loopback socket to the reader holding the parsed event.
// Node's process.hrtime reads the same clock. CPU time is the client process's user + system time
// from the request to the last event.

#include "platform/http_client/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <numeric>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using vellorin::http_client::Client;
using vellorin::http_client::Request;

std::int64_t _mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double _cpu_us() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto us = [](timeval tv) { return double(tv.tv_sec) * 1e6 + double(tv.tv_usec); };
    return us(ru.ru_utime) + us(ru.ru_stime);
}

struct Figures {
    std::size_t chunks = 0;
    double cpu_us = 0;
    std::vector<double> delays_us;
};

void _print(const char* client, const Figures& f) {
    auto d = f.delays_us;
    std::sort(d.begin(), d.end());
    auto pct = [&d](double p) { return d.empty() ? 0.0 : d[std::min(d.size() - 1, std::size_t(p * double(d.size())))]; };
    const double mean = d.empty() ? 0 : std::accumulate(d.begin(), d.end(), 0.0) / double(d.size());
    std::printf("{\"client\":\"%s\",\"chunks\":%zu,\"cpu_us_per_chunk\":%.3f,\"delay_us_mean\":%.1f,"
                "\"delay_us_p50\":%.1f,\"delay_us_p99\":%.1f,\"delay_us_max\":%.1f}\n",
                client, f.chunks, f.chunks ? f.cpu_us / double(f.chunks) : 0.0, mean, pct(0.5), pct(0.99),
                d.empty() ? 0.0 : d.back());
}

// Splits SSE events as they complete across reads (an event may span pieces) and takes "t".
struct EventScanner {
    std::string pending;
    void feed(std::string_view piece, Figures& f) {
        pending.append(piece);
        std::size_t start = 0;
        for (;;) {
            const auto end = pending.find("\n\n", start);
            if (end == std::string::npos) {
                break;
            }
            const std::string_view event(pending.data() + start, end - start);
            if (const auto at = event.find("\"t\":"); at != std::string_view::npos) {
                const std::int64_t t = std::strtoll(event.data() + at + 4, nullptr, 10);
                f.delays_us.push_back(double(_mono_ns() - t) / 1000.0);
                ++f.chunks;
            }
            start = end + 2;
        }
        pending.erase(0, start);
    }
};

boost::asio::awaitable<Figures> _read_stream(std::string url) {
    // Warm-up: library set-up (TLS library, first connection) is not part of the per-chunk cost.
    {
        Client warm;
        Request req;
        req.url = url + "?n=1";
        co_await warm.send(std::move(req));
    }
    Client client;
    Figures f;
    f.delays_us.reserve(20000);
    EventScanner scanner;
    const double cpu0 = _cpu_us();
    Request req;
    req.url = url;
    req.headers = {{"Accept", "text/event-stream"}};
    auto stream = co_await client.open(std::move(req));
    while (auto piece = co_await stream.next()) {
        scanner.feed(*piece, f);
    }
    f.cpu_us = _cpu_us() - cpu0;
    co_return f;
}

int _client(const std::string& url) {
    boost::asio::io_context ioc;
    auto fut = boost::asio::co_spawn(ioc, _read_stream(url), boost::asio::use_future);
    ioc.run();
    _print("vellorin http_client", fut.get());
    return 0;
}

// One connection at a time: read the request head, answer with a chunked SSE stream.
void _serve(int listener, std::size_t chunks, long gap_us) {
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const auto n = read(fd, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            head.append(buf, std::size_t(n));
        }
        // "?n=K" asks for K chunks: the clients' warm-up request.
        std::size_t count = chunks;
        if (const auto q = head.find("?n="); q != std::string::npos && q < head.find("\r\n")) {
            count = std::strtoul(head.c_str() + q + 3, nullptr, 10);
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                                  "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        bool ok = write(fd, reply.data(), reply.size()) == ssize_t(reply.size());
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (std::size_t i = 0; ok && i < count; ++i) {
            next.tv_nsec += gap_us * 1000;
            while (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            // A chat-completion chunk of the usual size.
            char event[512];
            const int len = std::snprintf(
                event, sizeof event,
                "data: {\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
                "\"model\":\"bench\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"tok%zu \"},"
                "\"finish_reason\":null}],\"i\":%zu,\"t\":%lld}\n\n",
                i, i, static_cast<long long>(_mono_ns()));
            char frame[600];
            const int flen = std::snprintf(frame, sizeof frame, "%x\r\n%.*s\r\n", len, len, event);
            ok = write(fd, frame, std::size_t(flen)) == flen;
        }
        if (ok) {
            const char* done = "e\r\ndata: [DONE]\n\n\r\n0\r\n\r\n";
            ok = write(fd, done, std::strlen(done)) > 0;
        }
        close(fd);
    }
}

std::string _run_capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[1024];
        while (std::fgets(buf, sizeof buf, p)) {
            out += buf;
        }
        pclose(p);
    }
    return out;
}

double _field(const std::string& json, const char* key) {
    const auto at = json.find(std::string("\"") + key + "\":");
    return at == std::string::npos ? -1 : std::strtod(json.c_str() + at + std::strlen(key) + 3, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t chunks = 10000;
    long gap_us = 100;
    int rounds = 3;
    std::string node = "node";
    std::string self = argv[0];
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--client" && i + 1 < argc) {
            return _client(argv[i + 1]);
        }
        if (a == "--chunks" && i + 1 < argc) {
            chunks = std::stoul(argv[++i]);
        } else if (a == "--gap-us" && i + 1 < argc) {
            gap_us = std::stol(argv[++i]);
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::stoi(argv[++i]);
        } else if (a == "--node" && i + 1 < argc) {
            node = argv[++i];
        }
    }
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 8) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
        std::perror("listen");
        return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/chat/completions";
    std::thread server(_serve, listener, chunks, gap_us);
    server.detach();

    std::string dir = self.substr(0, self.rfind('/') + 1);
    const char* script_env = std::getenv("SSE_BENCH_NODE_CLIENT");
    const std::string script = script_env ? script_env : dir + "node_fetch_client.mjs";

    std::fprintf(stderr, "sse_bench: %zu chunks, one every %ld us, %d rounds, %s\n", chunks, gap_us, rounds, url.c_str());
    std::vector<std::string> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(_run_capture("timeout 120 '" + self + "' --client " + url));
        theirs.push_back(_run_capture("timeout 120 " + node + " '" + script + "' " + url));
        std::fputs(ours.back().c_str(), stdout);
        std::fputs(theirs.back().c_str(), stdout);
    }
    auto median = [](std::vector<std::string>& runs, const char* key) {
        std::vector<double> v;
        for (auto& r : runs) {
            v.push_back(_field(r, key));
        }
        std::sort(v.begin(), v.end());
        return v.empty() ? -1 : v[v.size() / 2];
    };
    std::printf("\n| median of %d runs | vellorin http_client | Node %s fetch | ratio |\n|---|---|---|---|\n", rounds,
                _run_capture(node + " --version").substr(0, 8).c_str());
    for (const char* key : {"cpu_us_per_chunk", "delay_us_p50", "delay_us_p99", "delay_us_mean", "chunks"}) {
        const double a = median(ours, key);
        const double b = median(theirs, key);
        std::printf("| %s | %.2f | %.2f | %.2f |\n", key, a, b, b > 0 ? a / b : 0.0);
    }
    return 0;
}
