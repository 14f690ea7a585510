#include "services/comfyui_http.h"

#include "utils/http_client.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <regex>

namespace vellorin::services {

using namespace std::chrono_literals;

http_client::ClientSettings comfyui_proxy_client_settings(bool follow_redirects) {
    auto s = HttpClient::primary_settings(HttpClientOptions{.connect_timeout = 10s, .follow_redirects = follow_redirects});
    s.timeouts.read = std::nullopt;
    s.timeouts.total = std::nullopt;
    return s;
}

std::string join_comfyui_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') {
        base.remove_suffix(1);
    }
    while (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    return std::string(base) + "/" + std::string(path);
}

std::string encode_query_value(std::string_view value) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

std::string failure_kind_name(const std::exception& e) {
    if (const auto* t = dynamic_cast<const http_client::TransferError*>(&e)) {
        switch (t->kind()) {
            case http_client::ErrorKind::connect: return "ConnectError";
            case http_client::ErrorKind::timeout: return "ReadTimeout";
            case http_client::ErrorKind::tls: return "SSLError";
            case http_client::ErrorKind::network: return "RemoteProtocolError";
            case http_client::ErrorKind::other: return "TransferError";
        }
    }
    if (dynamic_cast<const UpstreamStatusError*>(&e)) {
        return "HTTPStatusError";
    }
    if (dynamic_cast<const nlohmann::ordered_json::parse_error*>(&e)) {
        return "JSONDecodeError";
    }
    if (dynamic_cast<const nlohmann::ordered_json::exception*>(&e)) {
        return "TypeError";
    }
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
        return "OSError";
    }
    if (dynamic_cast<const std::regex_error*>(&e)) {
        return "RegexError";
    }
    if (dynamic_cast<const std::invalid_argument*>(&e)) {
        return "ValueError";
    }
    return "RuntimeError";
}

}  // namespace vellorin::services
