#pragma once
// The response a handler returns. Either an in-memory body or a file served from disk in chunks
// (with Range and HEAD handled by the server), plus work to run once the response is written.

#include "platform/http/headers.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellorin::http {

class OpenedFile;

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // When set, the body is this file; the server adds Content-Length, Accept-Ranges and honours Range.
    std::optional<std::filesystem::path> file;
    // The same for a file the handler opened and checked itself; sent from this descriptor.
    std::shared_ptr<const OpenedFile> opened;
    // Runs on the loop after the response has been written (or the connection failed).
    std::vector<std::function<boost::asio::awaitable<void>()>> after;

    static Response json(const nlohmann::ordered_json& body, int status = 200);
    static Response text(std::string body, std::string content_type, int status = 200);
    static Response from_file(std::filesystem::path path, std::string content_type);
    static Response from_opened(std::shared_ptr<const OpenedFile> file, std::string content_type);
};

// The one place a JSON error body is built: {"detail": ...}.
Response error_response(int status, const nlohmann::ordered_json& detail);

// JSON text as the server writes it on the wire: compact, UTF-8 kept as is, invalid UTF-8 replaced.
std::string dump_json(const nlohmann::ordered_json& value);

}  // namespace vellorin::http
