#include "platform/http/head_checks.h"

#include <cctype>
#include <string_view>
#include <vector>

namespace vellorin::http {

namespace bhttp = boost::beast::http;

namespace {

std::string _lower_trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    std::string out(s);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace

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
            if (auto c = _lower_trimmed(v.substr(0, comma)); !c.empty()) {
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
