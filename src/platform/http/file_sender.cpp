#include "platform/http/file_sender.h"

#include "platform/http/head_writer.h"
#include "platform/http/opened_file.h"
#include "platform/http/range.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>

namespace vellorin::http {

namespace asio = boost::asio;

namespace {

// Bodies up to this size go out with their head in one gathered write; larger ones (media, and
// the ranges a player asks for) are handed to the kernel with sendfile, so they are neither
// copied into a buffer of ours nor copied again into the socket.
constexpr std::uint64_t INLINE_BYTES = 16 * 1024;
constexpr std::size_t SENDFILE_CHUNK = 1024 * 1024;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

const std::string& _http_date(std::time_t t) {
    // Most answers are the same few UI files, so the last formatted time is kept.
    thread_local std::time_t last_time = -1;
    thread_local std::string last_text;
    if (t != last_time) {
        char buf[64];
        std::tm tm{};
        gmtime_r(&t, &tm);
        std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        last_time = t;
        last_text = buf;
    }
    return last_text;
}

// Decimal text of `v` appended to `out`, without a temporary string.
template <class Integer>
void _append_number(std::string& out, Integer v) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, end);
}

asio::awaitable<bool> _sendfile(boost::beast::tcp_stream& stream, const WriteDeadline& wd, int fd, std::uint64_t offset,
                                std::uint64_t length) {
    auto& socket = stream.socket();
    if (!socket.non_blocking()) {
        socket.non_blocking(true);  // each call is an ioctl, and the flag stays
    }
    off_t pos = static_cast<off_t>(offset);
    std::uint64_t remaining = length;
    while (remaining > 0) {
        wd.progress();
        ssize_t sent = ::sendfile(socket.native_handle(), fd, &pos, std::min<std::uint64_t>(remaining, SENDFILE_CHUNK));
        if (sent > 0) {
            remaining -= static_cast<std::uint64_t>(sent);
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto [ec] = co_await socket.async_wait(asio::socket_base::wait_write, use_tuple);
            if (ec) {
                co_return false;
            }
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        // The file shrank under us (sent == 0) or the peer went away: the promised length can
        // no longer be met, so the connection must end.
        co_return false;
    }
    co_return true;
}

// The head of a sendfile answer: sent with MSG_MORE, so the kernel holds it until the body's first
// bytes join it and head and body leave in the same segments (the socket has Nagle off). What the
// socket does not take at once goes through the usual write.
asio::awaitable<bool> _send_head_before_body(boost::beast::tcp_stream& stream, const WriteDeadline& wd, std::string_view head) {
    auto& socket = stream.socket();
    if (!socket.non_blocking()) {
        socket.non_blocking(true);
    }
    ssize_t n = ::send(socket.native_handle(), head.data(), head.size(), MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
        head.remove_prefix(static_cast<std::size_t>(n));
    }
    if (head.empty()) {
        co_return true;
    }
    co_return co_await write_head_and_body(stream, wd, head, {});
}

}  // namespace

asio::awaitable<bool> send_file(boost::beast::tcp_stream& stream, const WriteDeadline& wd, const Request& req, Response& res,
                                unsigned version, bool keep_alive, bool head) {
    std::shared_ptr<const OpenedFile> file = res.opened;
    if (!file) {
        file = OpenedFile::open(*res.file, OpenedFile::LastLink::follow);
    }
    if (!file) {
        co_return co_await write_response(stream, wd, error_response(404, "Not Found"), version, keep_alive, head);
    }
    const std::uint64_t size = file->size();
    std::uint64_t first = 0;
    std::uint64_t length = size;
    int status = res.status;

    // Handlers never set these fields; they follow the handler's own, in this order.
    const std::string& last_modified = _http_date(file->mtime());
    std::string etag = "\"";
    _append_number(etag, file->mtime());
    etag += '-';
    _append_number(etag, size);
    etag += '"';
    std::string content_range;

    auto range_header = req.header("Range");
    auto if_range = req.header("If-Range");
    if (range_header && status == 200 && (!if_range || if_range_holds(*if_range, etag, last_modified))) {
        RangeResult r = parse_range(*range_header, size);
        if (r.kind == RangeResult::Kind::partial) {
            status = 206;
            first = r.first;
            length = r.last - r.first + 1;
            content_range = "bytes ";
            _append_number(content_range, r.first);
            content_range += '-';
            _append_number(content_range, r.last);
            content_range += '/';
            _append_number(content_range, size);
        } else if (r.kind == RangeResult::Kind::unsatisfiable) {
            status = 416;
            length = 0;
            content_range = "bytes */";
            _append_number(content_range, size);
        }
    }
    HeadBuilder builder(status, version, 256 + res.headers.items().size() * 48);
    for (const auto& [k, v] : res.headers.items()) {
        builder.field(k, v);
    }
    builder.field("Accept-Ranges", "bytes");
    builder.field("Last-Modified", last_modified);
    builder.field("ETag", etag);
    if (!content_range.empty()) {
        builder.field("Content-Range", content_range);
    }
    builder.content_length(length);
    std::string head_text = std::move(builder).finish(version, keep_alive);
    if (head || length == 0) {
        co_return co_await write_head_and_body(stream, wd, head_text, {});
    }
    if (length <= INLINE_BYTES) {
        auto body = file->read_at(first, length);
        if (!body) {
            co_return false;
        }
        co_return co_await write_head_and_body(stream, wd, head_text, *body);
    }
    if (!co_await _send_head_before_body(stream, wd, head_text)) {
        co_return false;
    }
    co_return co_await _sendfile(stream, wd, file->fd(), first, length);
}

}  // namespace vellorin::http
