// Request heads as the server reads them: Beast's incremental parser (fed in pieces, as reads
// arrive), then every check the server makes from the head alone: framing, Host, Origin, the
// target, the multipart boundary and Range. Beyond memory errors, a head accepted by the framing
// check must name one Host, and a satisfiable range must lie inside the file.
#include "platform/http/head_checks.h"
#include "platform/http/multipart.h"
#include "platform/http/origin_policy.h"
#include "platform/http/range.h"
#include "platform/http/request.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bhttp = boost::beast::http;
using namespace vellorin::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::size_t step = 1 + data[0] % 64;
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(1024 * 1024);
    std::size_t offset = 0;
    std::size_t window = std::min(step, in.size());
    while (!parser.is_header_done()) {
        boost::beast::error_code ec;
        std::size_t used = parser.put(boost::asio::buffer(in.data() + offset, window), ec);
        if (ec == bhttp::error::need_more) {
            if (offset + window >= in.size()) {
                return 0;
            }
            window = std::min(window + step, in.size() - offset);
            continue;
        }
        if (ec) {
            return 0;
        }
        offset += used;
        window = std::min(step, in.size() - offset);
        if (window == 0 && !parser.is_header_done()) {
            return 0;
        }
    }

    const auto& header = parser.get();
    HeadRefusal framing = check_framing(header);
    if (framing.status == 0 && header.count(bhttp::field::host) > 1) {
        __builtin_trap();
    }
    (void)is_loopback_host(header[bhttp::field::host]);
    (void)OriginPolicy({"https://app.example"}).allows(header[bhttp::field::origin]);
    Request req;
    req.target = std::string(header.target());
    (void)parse_request_target(req);
    (void)multipart_boundary(header[bhttp::field::content_type]);
    if (auto range = header.find(bhttp::field::range); range != header.end()) {
        RangeResult r = parse_range(range->value(), 1000);
        if (r.kind == RangeResult::Kind::partial && !(r.first <= r.last && r.last < 1000)) {
            __builtin_trap();
        }
        (void)if_range_holds(header["If-Range"], "\"1-1000\"", "Thu, 01 Jan 1970 00:00:01 GMT");
    }
    return 0;
}
