#pragma once
// The title a chat session gets from its first message, and what counts as one worth showing.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace vellorin::services {

// The title a session gets from one chat message: the first non-blank line of its text content,
// trimmed and cut to 200 characters; empty when there is none.
std::string _extract_session_title_from_message(const nlohmann::ordered_json& message);

// True when `title` holds something besides Unicode white space.
bool has_visible_session_title(const std::optional<std::string>& title);

}  // namespace vellorin::services
