#include "platform/http/head_checks.h"

#include "platform/text/text.h"

#include <string_view>
#include <vector>

namespace vellorin::http {

namespace bhttp = boost::beast::http;

HeadRefusal check_framing(const bhttp::request_header<>& header) {
    if (header.count(bhttp::field::host) > 1) {
        return {400, "Duplicate Host header"};
    }
    // Several Transfer-Encoding fields make one list (RFC 9110 §5.3).
    std::vector<std::string> codings;
    auto [first, last] = header.equal_range(bhttp::field::transfer_encoding);
    for (auto it = first; it != last; ++it) {
        std::string_view v = it->value();
        while (true) {
            auto comma = v.find(',');
            if (auto c = text::ascii_lower(text::trim_ows(v.substr(0, comma))); !c.empty()) {
                codings.push_back(std::move(c));
            }
            if (comma == std::string_view::npos) {
                break;
            }
            v.remove_prefix(comma + 1);
        }
    }
    if (codings.empty()) {
        return {};
    }
    if (codings.back() != "chunked") {
        // Without chunked last the body has no end the server could find.
        return {400, "Bad Request"};
    }
    if (codings.size() > 1) {
        return {501, "Transfer-Encoding not implemented"};
    }
    return {};
}

}  // namespace vellorin::http
