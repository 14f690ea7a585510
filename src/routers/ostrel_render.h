#pragma once
// POST /api/ostrel_render/start: one registered workflow run by name outside any chat, as a
// background task of the session; its result or failure reaches the UI as realtime events.

#include <filesystem>
#include <string>

namespace vellorin::services {
class StreamService;
}
namespace vellorin::tools {
struct MediaContext;
}
namespace vellorin::http {
class Router;
}

namespace vellorin::routers {

void register_ostrel_render_routes(http::Router& router, tools::MediaContext& media, services::StreamService& streams);

// The result file at `path` rewritten as an optimised PNG carrying its own text chunks plus
// `base_image_url` and `result_image_url`, through a temporary name renamed over it. Throws on
// any failure, leaving the file as it was. Blocking.
void write_render_metadata(const std::filesystem::path& path, const std::string& base_image_url, const std::string& result_image_url);

}  // namespace vellorin::routers
