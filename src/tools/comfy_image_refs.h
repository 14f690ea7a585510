#pragma once
// Image references among a workflow tool's input values (a data URL, a web address, a stored
// file, a local picture) uploaded to ComfyUI and replaced by the name it stored them under.

#include "tools/utils/media_context.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vellorin::tools {

// A web address named by the model is fetched within this time.
inline constexpr std::chrono::seconds REMOTE_IMAGE_TIMEOUT{20};

// Hands image bytes to ComfyUI under a file name; returns the value its image-loading nodes take
// ("ostrel/{name}"). Throws as services::upload_image does.
using ImageUploader = std::function<boost::asio::awaitable<std::string>(std::string bytes, std::string file_name)>;

// The value that replaces `value`: the upload's result when it refers to an image that can be
// uploaded, else `value` itself. Fails when a data URL, stored file or local picture was found
// but could not be uploaded, or when a data URL or file is larger than MAX_IMAGE_DOWNLOAD_BYTES.
boost::asio::awaitable<nlohmann::ordered_json> upload_image_reference(MediaContext& ctx, ImageUploader upload,
                                                                      nlohmann::ordered_json value);

// The bytes of the picture at `path` when it may go to ComfyUI: an absolute path, not a link at
// its last step, a regular file no larger than MAX_IMAGE_DOWNLOAD_BYTES whose content decodes as
// an image. A model naming any other local file gets nothing: the upload would carry it off to
// the ComfyUI server. Blocking: call it on the pool.
std::optional<std::string> read_local_image(const std::string& path);

}  // namespace vellorin::tools
