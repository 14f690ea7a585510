#pragma once
// A request as the server would hand it to the router, for in-process router tests: the target
// goes through the server's own parsing, so paths and queries decode exactly as on the wire.

#include "platform/http/request.h"

#include <stdexcept>
#include <string>

namespace vellorin::testing {

inline http::Request make_request(std::string method, std::string target, std::string body = "") {
    http::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    if (!http::parse_request_target(req)) {
        throw std::invalid_argument("not an origin-form target: " + req.target);
    }
    req.body = std::move(body);
    if (!req.body.empty()) {
        req.headers.add("Content-Type", "application/json");
    }
    return req;
}

}  // namespace vellorin::testing
