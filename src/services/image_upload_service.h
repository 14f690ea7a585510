#pragma once
// Uploaded images stored in the media folder, and stored media files found for serving. Storing
// decodes and encodes: run it on the blocking pool. Opening a stored file takes a few short
// file-system calls and may run on the loop.

#include "platform/http/opened_file.h"
#include "platform/image/image.h"
#include "services/settings_service.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellorin::services {

class SettingsService;

inline constexpr double DEFAULT_UPLOAD_LIMIT_MB = 3.0;

struct StoredUpload {
    std::string file_name;  // "{file_id}.{extension}"
    std::filesystem::path path;
    int width = 0;
    int height = 0;
};

// The stored extension and write format for an upload below the limit, from its file name:
// the type table's image subtype ("jpeg" as "jpg"), else "jpg"; JPEG for "jpg", else the
// extension in capitals.
struct StoredFormat {
    std::string extension;
    std::string format;
};
StoredFormat stored_format_for(std::string_view upload_name);

// JPEG bytes of an RGB image at most `limit_mb` mebibytes when the ladders reach it: the quality
// ladder, then the scale ladder at quality 70, then the last scale at quality 30 whatever it gives.
std::string compress_image(const image::Image& rgb, double limit_mb);

class ImageUploadService {
public:
    explicit ImageUploadService(SettingsService& settings) : settings_(settings) {}

    // Decodes the upload (`bytes`, as received), shrinks it when it is strictly larger than
    // `limit_mb` and stores a new encoding under a fresh file id: written to a temporary name in
    // the media folder and renamed into place, so no half file is ever under a final name.
    // Throws HttpError 500 when the bytes are no image or the format cannot be written; nothing
    // is stored then.
    StoredUpload store(image::SharedBytes bytes, std::string_view upload_name, double limit_mb);
    StoredUpload store(std::string bytes, std::string_view upload_name, double limit_mb) {
        return store(image::SharedBytes::of(std::move(bytes)), upload_name, limit_mb);
    }

    // The bytes of a spooled upload, mapped rather than copied (a photo is tens of megabytes);
    // the spooled file must stay as it is while they are in use. A failure to read them throws
    // BadRequest (400) "Error reading file: {error}".
    static image::SharedBytes read_upload(const std::filesystem::path& spooled);

    // The stored file `name` names, in the current media folder first and then the default one,
    // opened for serving: a plain regular file whose resolved path stays in the folder it was
    // found in (a link out of the folder is not served). nullopt for any other name.
    struct Servable {
        std::string path;
        std::shared_ptr<const http::OpenedFile> file;
    };
    std::optional<Servable> open_servable(std::string_view name);

private:
    // The folders a lookup reads, worked out again only when the settings change: a player asks
    // for many small ranges, and building the folders' paths for each cost more than the open.
    std::shared_ptr<const std::vector<std::filesystem::path>> read_dirs();

    SettingsService& settings_;
    std::mutex read_dirs_mutex_;
    std::shared_ptr<const Json> read_dirs_settings_;  // under read_dirs_mutex_, with read_dirs_
    std::shared_ptr<const std::vector<std::filesystem::path>> read_dirs_;
};

}  // namespace vellorin::services
