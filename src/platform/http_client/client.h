#pragma once
// Outbound HTTP on the event loop: libcurl's multi interface driven by Asio, no thread per
// request. Every call here runs on the loop thread. A client is bound to the executor of the
// coroutine that first uses it.
//
// Cancelling the awaiting coroutine (its cancellation slot) removes the transfer from libcurl at
// once, which closes its connection, and the await throws
// boost::system::system_error(operation_aborted). Other failures throw TransferError.

#include "platform/http_client/types.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellorin::http_client {

class Multi;
struct Transfer;

// A response whose body is read piece by piece as it arrives. Destroying it before the body is
// complete aborts the transfer and closes the connection.
class ResponseStream {
public:
    ResponseStream() = default;
    ResponseStream(ResponseStream&&) noexcept = default;
    ResponseStream& operator=(ResponseStream&&) noexcept;
    ~ResponseStream();

    int status() const;
    const std::vector<Header>& headers() const;
    std::optional<std::string_view> header(std::string_view name) const;
    const std::string& url() const;

    // The body received since the previous call (never empty), or nullopt once the body is
    // complete. While the caller does not read, at most about a megabyte is held before libcurl
    // is paused, so a slow reader slows the sender instead of filling memory.
    boost::asio::awaitable<std::optional<std::string>> next();
    boost::asio::awaitable<std::string> read_all();

    // Aborts the transfer now and closes its connection; later reads throw operation_aborted.
    void cancel();

private:
    friend class Client;
    explicit ResponseStream(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
    std::shared_ptr<Transfer> t_;
};

class Client {
public:
    explicit Client(ClientSettings settings = {});
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    const ClientSettings& settings() const { return settings_; }

    // The whole response; any status counts as a response.
    boost::asio::awaitable<Response> send(Request request);
    // Returns once the status and headers of the final response are in.
    boost::asio::awaitable<ResponseStream> open(Request request);

    // Aborts every transfer still running (their awaits throw TransferError) and frees the
    // connections. The client cannot be used afterwards.
    void close();

private:
    std::shared_ptr<Transfer> start(const boost::asio::any_io_executor& ex, Request request, bool streaming);

    ClientSettings settings_;
    std::shared_ptr<Multi> multi_;
    bool closed_ = false;
};

// The same transfers for callers that cannot await: each call blocks the calling thread, so it
// belongs on the blocking pool, never on the loop.
class SyncClient {
public:
    explicit SyncClient(ClientSettings settings = {});
    const ClientSettings& settings() const { return settings_; }
    Response send(Request request);
    void close() { closed_ = true; }

private:
    ClientSettings settings_;
    bool closed_ = false;
};

}  // namespace vellorin::http_client
