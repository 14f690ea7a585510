#pragma once
// The request as routers and services see it: std types and JSON only.

#include "platform/http/headers.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellorin::http {

struct MultipartForm;

struct Request {
    std::string method;  // upper case, as sent
    std::string target;  // raw request target
    std::string path;    // percent-decoded path, used for routing
    std::string raw_query;
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
    Headers headers;
    std::string body;
    std::map<std::string, std::string, std::less<>> path_params;
    // Set by the router when the route declares a JSON body: the parsed, validated document.
    nlohmann::ordered_json json;
    // Set by the router when the route accepts multipart/form-data.
    std::shared_ptr<const MultipartForm> form;

    std::optional<std::string> query_param(std::string_view name) const;
    const std::string& path_param(std::string_view name) const;
    std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
};

// Fills path (percent-decoded, "/" when empty), raw_query and query (decoded, "+" as a space)
// from `req.target`; false when the target is not an origin-form URL.
bool parse_request_target(Request& req);

}  // namespace vellorin::http
