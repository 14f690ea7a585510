#include "platform/http/request.h"

#include "platform/http/query.h"

#include <boost/url/parse.hpp>

#include <array>
#include <stdexcept>
#include <string_view>

namespace vellorin::http {

std::optional<std::string> Request::query_param(std::string_view name) const {
    for (const auto& [k, v] : query) {
        if (k == name) {
            return v;
        }
    }
    return std::nullopt;
}

const std::string& Request::path_param(std::string_view name) const {
    auto it = path_params.find(name);
    if (it == path_params.end()) {
        // A handler asking for a parameter its route does not declare is a programming error.
        throw std::logic_error("no path parameter " + std::string(name));
    }
    return it->second;
}

namespace {

// The characters of a path segment (RFC 3986 pchar) apart from percent-escapes, and the slash.
constexpr auto PLAIN_PATH_CHARS = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@/")) {
        table[c] = true;
    }
    return table;
}();

// A target with neither escapes nor a query is its own decoded path: most requests, and the
// grammar's general parse costs more than the rest of their routing.
bool _is_plain_path(std::string_view target) {
    if (target.empty() || target.front() != '/') {
        return false;
    }
    for (unsigned char c : target) {
        if (!PLAIN_PATH_CHARS[c]) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool parse_request_target(Request& req) {
    if (_is_plain_path(req.target)) {
        req.path = req.target;
        req.raw_query.clear();
        req.query.clear();
        return true;
    }
    auto parsed = boost::urls::parse_origin_form(req.target);
    if (!parsed) {
        return false;
    }
    req.path = parsed->path();
    if (req.path.empty()) {
        req.path = "/";
    }
    req.raw_query.clear();
    req.query.clear();
    if (parsed->has_query()) {
        req.raw_query = std::string(parsed->encoded_query());
        // The target is valid by now, so the lenient decoder the engine shares reads it as Boost.URL would.
        for_each_query_pair(req.raw_query, [&req](std::string_view key, std::string_view value) {
            req.query.emplace_back(decode_query_component(key), decode_query_component(value));
        });
    }
    return true;
}

}  // namespace vellorin::http
