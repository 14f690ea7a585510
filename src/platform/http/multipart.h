#pragma once
// multipart/form-data (RFC 7578) as an incremental parser: bytes are fed as they arrive and limits
// are enforced while parsing, so a part over its limit or a malformed part throws with the piece
// that shows it; a body that ends before its closing boundary throws only from finish(). The
// caller still reads and drops the rest of the body before it closes the connection.

#include "platform/http/headers.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellorin::http {

struct MultipartLimits {
    std::size_t max_parts = 64;
    std::size_t max_file_bytes = 200 * 1024 * 1024;  // one file part
    std::size_t max_field_bytes = 1024 * 1024;       // one plain field
    std::size_t max_header_bytes = 16 * 1024;        // the header block of one part
};

// A file the parser created for one upload; removed from disk when its last owner lets go (after
// the request, or when parsing fails). A handler that keeps the upload renames it away first.
class SpooledFile {
public:
    explicit SpooledFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~SpooledFile();
    SpooledFile(const SpooledFile&) = delete;
    SpooledFile& operator=(const SpooledFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct MultipartPart {
    std::string name;                     // from Content-Disposition
    std::optional<std::string> filename;  // present for file parts (may be empty)
    std::string content_type;             // the part's Content-Type; "text/plain" when absent
    Headers headers;
    // The content, except for file parts of a form parsed with a spool directory: those are on
    // disk at `file->path()` and `data` stays empty.
    std::string data;
    std::shared_ptr<const SpooledFile> file;
    std::uint64_t size = 0;  // content bytes, wherever they are
};

struct MultipartForm {
    std::vector<MultipartPart> parts;
    // First plain field / first file part of that name, or null.
    const MultipartPart* field(std::string_view name) const;
    const MultipartPart* file(std::string_view name) const;
};

// The boundary parameter of a multipart/form-data Content-Type, or nullopt when the type is not
// multipart/form-data or has no usable boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class MultipartParser {
public:
    // With a `spool_dir`, file parts are written to new owner-only files there as they arrive,
    // so memory stays bounded whatever the upload's size; plain fields stay in memory.
    MultipartParser(std::string boundary, MultipartLimits limits = {}, std::filesystem::path spool_dir = {});
    ~MultipartParser();
    // Throws BadRequest (400) on malformed input, HttpError 413 when a limit is passed and
    // HttpError 500 when a spool file cannot be written.
    void feed(std::string_view bytes);
    // Call after the last byte; throws BadRequest if the closing boundary was not seen.
    MultipartForm finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vellorin::http
