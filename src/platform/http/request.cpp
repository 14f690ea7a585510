#include "platform/http/request.h"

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
        boost::urls::encoding_opts opts;
        opts.space_as_plus = true;
        for (auto p : parsed->params(opts)) {
            req.query.emplace_back(p.key, p.has_value ? p.value : std::string());
        }
    }
    return true;
}

}  // namespace vellorin::http
