#include "routers/request_json.h"

#include <stdexcept>
#include <string>

namespace vellorin::routers {

nlohmann::ordered_json parse_request_json(std::string_view body) {
    try {
        return nlohmann::ordered_json::parse(body);
    } catch (const nlohmann::ordered_json::parse_error& e) {
        throw std::runtime_error("request body is not valid JSON (byte " + std::to_string(e.byte) + ")");
    }
}

}  // namespace vellorin::routers
