#pragma once
// Header fields in arrival order; names compare case-insensitively (RFC 9110 §5.1).

#include "platform/text/text.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellorin::http {

using text::iequals;

class Headers {
public:
    void add(std::string name, std::string value);
    // Replaces every field of that name with one field.
    void set(std::string name, std::string value);
    void erase(std::string_view name);
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace vellorin::http
