#include "services/image_upload_service.h"

#include "common.h"
#include "platform/http/errors.h"
#include "platform/log/log.h"
#include "platform/mime/mime.h"
#include "services/assets_paths.h"
#include "services/confined_path.h"
#include "services/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vellorin::services {

namespace {

constexpr double BYTES_PER_MB = 1048576.0;
constexpr int QUALITY_START = 95;
constexpr int QUALITY_STEP = 10;
constexpr int QUALITY_FLOOR = 10;  // exclusive
constexpr double SCALE_START = 0.8;
constexpr double SCALE_STEP = 0.1;
constexpr double SCALE_FLOOR = 0.3;  // exclusive, compared in floating point: six steps
constexpr int SCALED_QUALITY = 70;
constexpr int LAST_RESORT_QUALITY = 30;
constexpr int STORED_COMPRESSED_QUALITY = 95;
// An upload below the limit stored as JPEG gets the encoder's usual quality.
constexpr int STORED_JPEG_QUALITY = 75;
constexpr unsigned STORED_FILE_MODE = 0644;
// Quality-ladder encodings run at once at most (each holds its output, a few MB for a photo).
constexpr std::size_t LADDER_WINDOW = 3;

double _mb(std::size_t bytes) { return static_cast<double>(bytes) / BYTES_PER_MB; }

std::string _two_decimals(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// The limit as the log shows it: the shortest text that reads back as the same number.
std::string _plain_number(double v) {
    char buf[64];
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, v);
        if (std::strtod(buf, nullptr) == v) {
            break;
        }
    }
    std::string s = buf;
    if (s.find_first_of(".eEn") == std::string::npos) {
        s += ".0";
    }
    return s;
}

[[noreturn]] void _image_failure(const image::ImageError& e) { throw http::HttpError(500, std::string(e.what())); }

// Written into the media folder through a descriptor of the folder itself, under a temporary name
// that is renamed into place once the bytes are on disk.
std::filesystem::path _write_stored(const std::filesystem::path& assets_dir, const std::string& name, std::string_view bytes) {
    std::filesystem::path dir = resolve_path(assets_dir.string());
    int dir_fd = open_resolved_dir(dir);
    try {
        file_io::write_file_atomically_at(dir_fd, dir, name, bytes, STORED_FILE_MODE);
    } catch (...) {
        ::close(dir_fd);
        throw;
    }
    ::close(dir_fd);
    return dir / name;
}

}  // namespace

StoredFormat stored_format_for(std::string_view upload_name) {
    std::string extension = "jpg";
    if (auto type = mime::guess_type(upload_name); type && type->starts_with("image/")) {
        extension = type->substr(6);
        if (extension == "jpeg") {
            extension = "jpg";
        }
    }
    std::string format = extension;
    std::transform(format.begin(), format.end(), format.begin(), [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
    if (extension == "jpg") {
        format = "JPEG";
    }
    return {extension, format};
}

namespace {

// The quality ladder. The encodings are independent, so a few run at once (each uses every core
// only once its rows are decoded, so during a streamed decode the cores would otherwise wait), and
// the answer is the one a plain loop would give: the first quality in ladder order whose encoding
// fits. Once one fits, no lower quality is started. nullopt when no quality fits.
std::optional<std::string> _first_fitting_quality(const image::Image& rgb, double limit_mb) {
    // Declared before the encodings' threads, which use them until they are joined.
    std::mutex mutex;
    std::condition_variable changed;
    struct Rung {
        int quality;
        bool done = false;  // under `mutex`, with `out` or `error`
        std::optional<std::string> out;
        std::exception_ptr error;
        std::jthread worker;
    };
    std::vector<Rung> rungs;
    for (int quality = QUALITY_START; quality > QUALITY_FLOOR; quality -= QUALITY_STEP) {
        rungs.push_back(Rung{quality, false, {}, {}, {}});
    }
    const std::size_t window = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 1, LADDER_WINDOW);
    std::size_t next = 0;
    auto running = [&] {
        std::size_t n = 0;
        for (std::size_t i = 0; i < next; ++i) {
            n += !rungs[i].done;
        }
        return n;
    };
    auto launch = [&] {  // caller holds `mutex`
        for (std::size_t busy = running(); busy < window && next < rungs.size(); ++busy, ++next) {
            rungs[next].worker = std::jthread([&, &r = rungs[next]] {
                std::optional<std::string> out;
                std::exception_ptr error;
                try {
                    out = rgb.encode_jpeg(r.quality);
                } catch (...) {
                    error = std::current_exception();
                }
                std::lock_guard lock(mutex);
                r.out = std::move(out);
                r.error = error;
                r.done = true;
                changed.notify_all();
            });
        }
    };

    std::unique_lock lock(mutex);
    launch();
    for (;;) {
        // The first rung that can still be the answer: every finished rung before it is too big.
        std::optional<std::size_t> candidate;
        bool settled = true;  // and every rung before it has finished
        for (std::size_t i = 0; i < next; ++i) {
            Rung& r = rungs[i];
            if (r.error) {
                std::rethrow_exception(r.error);  // the other encodings are joined as the rungs go
            }
            if (r.done && _mb(r.out->size()) <= limit_mb) {
                candidate = i;
                break;
            }
            settled = settled && r.done;
        }
        if (candidate && settled) {
            return std::move(*rungs[*candidate].out);
        }
        if (!candidate) {
            launch();
        }
        if (running() == 0 && next == rungs.size()) {
            return std::nullopt;
        }
        changed.wait(lock);
    }
}

std::string _compress(const image::Image& rgb, double limit_mb) {
    if (auto out = _first_fitting_quality(rgb, limit_mb)) {
        return std::move(*out);
    }
    std::optional<image::Image> scaled;
    std::string out;
    for (double scale = SCALE_START; scale > SCALE_FLOOR; scale -= SCALE_STEP) {
        // A picture a few pixels wide keeps one pixel rather than failing on an empty size.
        int w = std::max(1, static_cast<int>(rgb.width() * scale));
        int h = std::max(1, static_cast<int>(rgb.height() * scale));
        scaled = rgb.resized(w, h);
        out = scaled->encode_jpeg(SCALED_QUALITY);
        if (_mb(out.size()) <= limit_mb) {
            break;
        }
    }
    if (_mb(out.size()) > limit_mb) {
        out = scaled->encode_jpeg(LAST_RESORT_QUALITY);
    }
    return out;
}

}  // namespace

std::string compress_image(const image::Image& rgb, double limit_mb) { return _compress(rgb, limit_mb); }

image::SharedBytes ImageUploadService::read_upload(const std::filesystem::path& spooled) {
    try {
        auto mapped = file_io::map_file(spooled);
        if (!mapped) {
            throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), spooled.string());
        }
        std::string_view view = **mapped;
        return {std::move(*mapped), view};
    } catch (const std::system_error& e) {
        throw http::BadRequest(std::string("Error reading file: ") + e.what());
    }
}

StoredUpload ImageUploadService::store(image::SharedBytes bytes, std::string_view upload_name, double limit_mb) {
    log::info("🦄upload_image file " + std::string(upload_name));
    const std::string file_id = generate_file_id();
    const double size_mb = _mb(bytes.view.size());

    // Streamed: the encodings below start on the rows decoded so far instead of after the last.
    std::optional<image::Image> decoded;
    try {
        decoded = image::Image::decode_streaming(std::move(bytes));
    } catch (const image::ImageError& e) {
        _image_failure(e);
    }

    StoredUpload stored;
    std::string encoded;
    try {
        if (size_mb > limit_mb) {
            log::info("🦄 Image size (" + _two_decimals(size_mb) + "MB) exceeds limit (" + _plain_number(limit_mb) +
                      "MB), compressing...");
            const std::string compressed = _compress(decoded->flattened_on_white(), limit_mb);
            // The compressed bytes decoded and written at 95: the same bytes as a decode and then
            // an encode.
            image::Recoded recoded = image::recode_jpeg(compressed, STORED_COMPRESSED_QUALITY);
            stored.width = recoded.width;
            stored.height = recoded.height;
            encoded = std::move(recoded.bytes);
            stored.file_name = file_id + ".jpg";
            log::info("🦄 Compressed from " + _two_decimals(size_mb) + "MB to " + _two_decimals(_mb(compressed.size())) + "MB");
        } else {
            StoredFormat target = stored_format_for(upload_name);
            stored.width = decoded->width();
            stored.height = decoded->height();
            encoded = target.format == "JPEG" ? decoded->to_rgb().encode_jpeg(STORED_JPEG_QUALITY) : decoded->encode(target.format);
            stored.file_name = file_id + "." + target.extension;
        }
        // Encodings of a picture whose decoding failed part way are never stored.
        decoded->finish_decoding();
    } catch (const image::ImageError& e) {
        // An encoder that failed for want of rows reports the decoder's reason.
        try {
            decoded->finish_decoding();
        } catch (const image::ImageError& reason) {
            _image_failure(reason);
        }
        _image_failure(e);
    }

    stored.path = _write_stored(get_assets_dir(settings_), stored.file_name, encoded);
    log::info("🦄upload_image file_path " + stored.path.string());
    return stored;
}

std::shared_ptr<const std::vector<std::filesystem::path>> ImageUploadService::read_dirs() {
    // The snapshot stays the same object while settings.json is unchanged, so comparing it keeps
    // a hand edit of the file effective from the next request.
    std::shared_ptr<const Json> current = settings_.get_settings_snapshot_sync();
    std::lock_guard lock(read_dirs_mutex_);
    if (!read_dirs_ || read_dirs_settings_ != current) {
        read_dirs_ = std::make_shared<const std::vector<std::filesystem::path>>(get_assets_read_dirs(settings_));
        read_dirs_settings_ = std::move(current);
    }
    return read_dirs_;
}

std::optional<ImageUploadService::Servable> ImageUploadService::open_servable(std::string_view name) {
    using http::OpenedFile;
    if (!is_plain_file_name(name)) {
        return std::nullopt;
    }
    const auto dirs = read_dirs();
    for (const auto& dir : *dirs) {
        // Joined as text: a path object would split the folder into its parts for every request.
        std::string candidate = dir.native();
        if (!candidate.empty() && candidate.back() != '/') {
            candidate += '/';
        }
        candidate += name;
        // A plain name whose last step is no link cannot lead out of its folder: one open, and
        // the descriptor checked is the one served.
        int error = 0;
        if (auto file = OpenedFile::open(candidate.c_str(), OpenedFile::LastLink::refuse, &error)) {
            return Servable{std::move(candidate), std::move(file)};
        }
        if (error == ENOENT || error == ENOTDIR || error == EACCES) {
            continue;  // not in this folder (or not readable there): the next one may have it
        }
        if (error != ELOOP) {
            return std::nullopt;  // a folder, a FIFO, a device: found, but nothing to serve
        }
        // A link: served when it resolves inside the folder it was found in.
        try {
            std::filesystem::path folder = resolve_path(dir.string());
            std::filesystem::path target = resolve_path(candidate);
            std::error_code ec;
            if (!is_within(folder, target)) {
                if (std::filesystem::exists(target, ec)) {
                    return std::nullopt;
                }
                continue;  // a dangling link names no existing file: the next folder may have it
            }
            if (auto file = OpenedFile::open(target, OpenedFile::LastLink::refuse, &error)) {
                return Servable{target.string(), std::move(file)};
            }
            if (error != ENOENT) {
                return std::nullopt;
            }
        } catch (const PathRefused&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace vellorin::services
