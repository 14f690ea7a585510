#include "platform/http/response.h"

#include "platform/http/opened_file.h"

namespace vellorin::http {

std::string dump_json(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Response Response::json(const nlohmann::ordered_json& body, int status) {
    Response r;
    r.status = status;
    r.headers.add("Content-Type", "application/json");
    r.body = dump_json(body);
    return r;
}

Response Response::text(std::string body, std::string content_type, int status) {
    Response r;
    r.status = status;
    r.headers.add("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

Response Response::from_file(std::filesystem::path path, std::string content_type) {
    Response r;
    r.headers.add("Content-Type", std::move(content_type));
    r.file = std::move(path);
    return r;
}

Response Response::from_opened(std::shared_ptr<const OpenedFile> file, std::string content_type) {
    Response r;
    r.headers.add("Content-Type", std::move(content_type));
    r.opened = std::move(file);
    return r;
}

Response error_response(int status, const nlohmann::ordered_json& detail) {
    return Response::json(nlohmann::ordered_json{{"detail", detail}}, status);
}

}  // namespace vellorin::http
