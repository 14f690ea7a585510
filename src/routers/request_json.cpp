#include "routers/request_json.h"

#include "platform/http/errors.h"
#include "platform/json/json_bounded.h"

#include <stdexcept>
#include <string>

namespace vellorin::routers {

nlohmann::ordered_json parse_request_json(std::string_view body) {
    try {
        return json_bounded::parse(body);
    } catch (const json_bounded::TooDeep& e) {
        throw http::BadRequest(e.what());
    } catch (const nlohmann::ordered_json::parse_error& e) {
        throw std::runtime_error("request body is not valid JSON (byte " + std::to_string(e.byte) + ")");
    }
}

}  // namespace vellorin::routers
