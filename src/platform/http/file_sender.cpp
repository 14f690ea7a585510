#include "platform/http/file_sender.h"

#include "platform/http/range.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <vector>

namespace vellorin::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t CHUNK_BYTES = 256 * 1024;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

std::string _http_date(std::time_t t) {
    char buf[64];
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

asio::awaitable<bool> _write_header(boost::beast::tcp_stream& stream, bhttp::response<bhttp::empty_body>& msg) {
    bhttp::response_serializer<bhttp::empty_body> sr{msg};
    auto [ec, n] = co_await bhttp::async_write_header(stream, sr, use_tuple);
    co_return !ec;
}

}  // namespace

asio::awaitable<bool> send_file(boost::beast::tcp_stream& stream, const Request& req, Response& res, unsigned version,
                                bool keep_alive, bool head) {
    Fd file;
    file.fd = ::open(res.file->c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        Response nf = error_response(404, "Not Found");
        bhttp::response<bhttp::string_body> msg{bhttp::status::not_found, version};
        msg.set(bhttp::field::content_type, "application/json");
        msg.keep_alive(keep_alive);
        msg.body() = std::move(nf.body);
        msg.prepare_payload();
        auto [ec, n] = co_await bhttp::async_write(stream, msg, use_tuple);
        co_return !ec;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t first = 0;
    std::uint64_t length = size;
    int status = res.status;

    bhttp::response<bhttp::empty_body> msg;
    msg.version(version);
    for (const auto& [k, v] : res.headers.items()) {
        msg.insert(k, v);
    }
    msg.set(bhttp::field::accept_ranges, "bytes");
    msg.set(bhttp::field::last_modified, _http_date(st.st_mtime));
    msg.set(bhttp::field::etag, "\"" + std::to_string(st.st_mtime) + "-" + std::to_string(size) + "\"");

    auto range_header = req.header("Range");
    if (range_header && status == 200) {
        RangeResult r = parse_range(*range_header, size);
        if (r.kind == RangeResult::Kind::partial) {
            status = 206;
            first = r.first;
            length = r.last - r.first + 1;
            msg.set(bhttp::field::content_range,
                    "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size));
        } else if (r.kind == RangeResult::Kind::unsatisfiable) {
            status = 416;
            length = 0;
            msg.set(bhttp::field::content_range, "bytes */" + std::to_string(size));
        }
    }
    msg.result(static_cast<bhttp::status>(status));
    msg.keep_alive(keep_alive);
    msg.content_length(length);
    if (!co_await _write_header(stream, msg)) {
        co_return false;
    }
    if (head || length == 0) {
        co_return true;
    }
    // pread of a chunk from the page cache takes microseconds; the loop stays responsive, and
    // the socket write is what actually waits.
    std::vector<char> chunk(std::min<std::uint64_t>(CHUNK_BYTES, length));
    std::uint64_t offset = first;
    std::uint64_t remaining = length;
    while (remaining > 0) {
        ssize_t got = ::pread(file.fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), remaining),
                              static_cast<off_t>(offset));
        if (got <= 0) {
            // The file shrank under us; the promised length can no longer be met.
            co_return false;
        }
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(chunk.data(), static_cast<std::size_t>(got)),
                                                  use_tuple);
        if (ec) {
            co_return false;
        }
        offset += static_cast<std::uint64_t>(got);
        remaining -= static_cast<std::uint64_t>(got);
    }
    co_return true;
}

}  // namespace vellorin::http
