#include "platform/http/request.h"

#include "platform/http/query.h"

#include <boost/url/parse.hpp>

#include <stdexcept>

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

bool parse_request_target(Request& req) {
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
