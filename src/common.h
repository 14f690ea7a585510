#pragma once
// Small values and helpers every unit shares.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellorin {

// The port written into the absolute loopback file links handed to agents and uploaders. Read
// from the environment once; deliberately independent of --port.
extern const int DEFAULT_PORT;
constexpr int DEFAULT_LISTEN_PORT = 57988;

// The value of an environment variable, or nullopt when unset.
std::optional<std::string> env_value(const char* name);

// A flag is on when its trimmed, lower-cased value is 1, on, yes or true; unset gives the
// default; set but empty is off.
bool env_flag(const char* name, bool default_value);

// Random identifiers for stored media and canvas file records.
std::string generate_file_id();        // "im_" + 8 characters
std::string generate_image_id();       // 10 characters
std::string generate_video_file_id();  // "vi_" + 8 characters
// A random UUID (version 4) in its text form; unpredictable, for ids a client sees.
std::string generate_uuid4();

// Milliseconds since the Unix epoch.
std::int64_t now_ms();

// The absolute loopback link of a stored file: http://localhost:<DEFAULT_PORT>/api/file/<name>.
std::string absolute_file_url(std::string_view file_name);

}  // namespace vellorin
