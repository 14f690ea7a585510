#include "platform/http/request.h"

#include "platform/http/errors.h"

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

}  // namespace vellorin::http
