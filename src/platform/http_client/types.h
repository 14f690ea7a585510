#pragma once
// Plain values of an outbound transfer: what is asked, what comes back, how it failed. Std types
// only, so services and routers can use them without seeing libcurl or Asio networking.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellorin::http_client {

using Duration = std::chrono::milliseconds;

// Deadlines per phase; an unset phase has no deadline of ours (libcurl's own defaults apply to
// connecting: 300 s).
struct Timeouts {
    std::optional<Duration> connect{};  // name resolution, TCP and TLS handshake
    std::optional<Duration> read{};     // longest silence between two received pieces once the request is sent
    std::optional<Duration> total{};    // the whole transfer, redirects included
};

// Which authorities a client trusts. Built once and shared; see tls_context.h.
struct TlsContext;

enum class ProxyMode {
    environment,  // http_proxy, https_proxy, all_proxy and no_proxy, read by libcurl on each transfer
    none,         // never a proxy, whatever the environment says
};

struct ClientSettings {
    Timeouts timeouts{};
    bool follow_redirects = true;
    long max_redirects = 20;
    long max_connections = 0;           // in flight at once for this client; 0 is unlimited
    long max_connections_per_host = 0;  // 0 is unlimited
    bool reuse_connections = false;     // false: every transfer opens and closes its own connection
    ProxyMode proxy = ProxyMode::environment;
    // Largest body of a whole (not streamed) answer; 0 is unlimited. A larger answer fails the
    // transfer (ErrorKind::other) as soon as it goes past the limit, so a service cannot make us
    // hold more than this for it.
    std::size_t max_body_bytes = 0;
    // Trusted authorities; null means the platform's default trust store. Verification of the
    // peer and its host name is always on.
    std::shared_ptr<const TlsContext> tls{};
};

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method = "GET";
    std::string url{};
    std::vector<Header> headers{};
    std::string body{};
    std::optional<Timeouts> timeouts{};  // replaces the client's deadlines for this transfer
};

struct Response {
    int status = 0;
    std::vector<Header> headers;  // of the final response, in arrival order
    std::string body;
    std::string url;  // the final URL after redirects

    // First field of that name, compared case-insensitively.
    std::optional<std::string_view> header(std::string_view name) const;
};

// One field of a multipart/form-data body (RFC 7578); a part with a file name is a file part.
struct FormPart {
    std::string name;
    std::string value;
    std::optional<std::string> filename{};
    std::string content_type{};  // file parts: "application/octet-stream" when empty
};

struct FormBody {
    std::string content_type;  // "multipart/form-data; boundary=..."
    std::string body;
};

// The body and its Content-Type value, for Request::body and a Content-Type header. The boundary
// is random and occurs in no part; quotes and line breaks in names are percent-encoded, as
// browsers do, so a name cannot end its header early.
inline FormBody encode_form(const std::vector<FormPart>& parts) {
    const auto quoted = [](const std::string& s) {
        std::string out;
        for (char c : s) {
            out += c == '"' ? std::string("%22") : c == '\r' ? std::string("%0D") : c == '\n' ? std::string("%0A") : std::string(1, c);
        }
        return out;
    };
    std::random_device rd;
    std::string boundary;
    for (bool clash = true; clash;) {
        boundary = "vellorin-form-";
        for (int i = 0; i < 24; ++i) {
            boundary += "0123456789abcdef"[rd() % 16];
        }
        clash = false;
        for (const auto& p : parts) {
            clash = clash || p.value.find(boundary) != std::string::npos;
        }
    }
    std::string body;
    for (const auto& p : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quoted(p.name) + "\"";
        if (p.filename) {
            body += "; filename=\"" + quoted(*p.filename) +
                    "\"\r\nContent-Type: " + (p.content_type.empty() ? std::string("application/octet-stream") : quoted(p.content_type));
        }
        body += "\r\n\r\n" + p.value + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return {"multipart/form-data; boundary=" + boundary, std::move(body)};
}

enum class ErrorKind {
    connect,  // refused, unreachable, name not resolved, proxy refused
    timeout,  // any phase deadline
    tls,      // handshake or certificate verification
    network,  // connection lost or reset mid-transfer, malformed reply
    other,
};

// A transfer that did not produce a response. A cancelled transfer throws
// boost::system::system_error(operation_aborted) instead, as every cancelled await does.
class TransferError : public std::runtime_error {
public:
    TransferError(ErrorKind kind, std::string message) : std::runtime_error(std::move(message)), kind_(kind) {}
    ErrorKind kind() const { return kind_; }

private:
    ErrorKind kind_;
};

}  // namespace vellorin::http_client
