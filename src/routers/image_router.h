#pragma once
// Image upload and stored-file serving under /api. Decoding, compression and the final write run
// on the blocking pool.

#include <boost/asio/thread_pool.hpp>

namespace vellorin::services {
class ImageUploadService;
class ImageContextService;
}  // namespace vellorin::services
namespace vellorin::http {
class Router;
}

namespace vellorin::routers {

// POST /api/upload_image and GET (and HEAD) /api/file/{file_id}.
void register_image_routes(http::Router& router, services::ImageUploadService& uploads, services::ImageContextService& image_context,
                           boost::asio::thread_pool& pool);

}  // namespace vellorin::routers
