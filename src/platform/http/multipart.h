#pragma once
// multipart/form-data (RFC 7578) as an incremental parser: bytes are fed as they arrive, limits
// are enforced while parsing, so an oversized or malformed upload fails before it is all read.

#include "platform/http/headers.h"

#include <cstddef>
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

struct MultipartPart {
    std::string name;                     // from Content-Disposition
    std::optional<std::string> filename;  // present for file parts (may be empty)
    std::string content_type;             // the part's Content-Type; "text/plain" when absent
    Headers headers;
    std::string data;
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
    MultipartParser(std::string boundary, MultipartLimits limits = {});
    ~MultipartParser();
    // Throws BadRequest (400) on malformed input and HttpError 413 when a limit is passed.
    void feed(std::string_view bytes);
    // Call after the last byte; throws BadRequest if the closing boundary was not seen.
    MultipartForm finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vellorin::http
