#pragma once
// Request failures carry their status; router dispatch is the one place they become bodies.

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace vellorin::http {

struct HttpError : std::runtime_error {
    int status;
    nlohmann::ordered_json detail;  // usually a text; some answers carry an object
    HttpError(int s, const std::string& d) : std::runtime_error(d), status(s), detail(d) {}
    HttpError(int s, const char* d) : HttpError(s, std::string(d)) {}
    HttpError(int s, nlohmann::ordered_json d) : std::runtime_error(d.dump()), status(s), detail(std::move(d)) {}
};
struct BadRequest : HttpError {
    explicit BadRequest(const std::string& d) : HttpError(400, d) {}
};
struct Forbidden : HttpError {
    explicit Forbidden(const std::string& d) : HttpError(403, d) {}
};
struct NotFound : HttpError {
    explicit NotFound(const std::string& d = "Not Found") : HttpError(404, d) {}
};
struct Conflict : HttpError {
    explicit Conflict(const std::string& d) : HttpError(409, d) {}
};
struct UpstreamError : HttpError {
    explicit UpstreamError(const std::string& d) : HttpError(502, d) {}
};
struct UpstreamTimeout : HttpError {
    explicit UpstreamTimeout(const std::string& d) : HttpError(504, d) {}
};
// 422 with the list of validation problems as detail.
struct ValidationError : HttpError {
    explicit ValidationError(nlohmann::ordered_json problems) : HttpError(422, std::move(problems)) {}
};

}  // namespace vellorin::http
