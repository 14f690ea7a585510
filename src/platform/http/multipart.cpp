#include "platform/http/multipart.h"

#include "platform/http/errors.h"
#include "platform/http/query.h"
#include "platform/text/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <functional>
#include <tuple>

namespace vellorin::http {

namespace {

bool _is_lwsp(char c) { return c == ' ' || c == '\t'; }

// RFC 2045 token characters (what may stand unquoted as a parameter value).
bool _is_token_char(char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 32 && u < 127 && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

struct HeaderParam {
    std::string name;  // lower case
    std::string value;
};

// `type; a=b; c="d \" e"` -> the type (lower case) and its parameters in order. Lenient in the
// way browsers need: blanks around '=' and ';' are skipped, and an unquoted value runs to the
// next ';' (some clients send unquoted file names with spaces).
std::pair<std::string, std::vector<HeaderParam>> _parse_header_params(std::string_view v) {
    std::size_t semi = v.find(';');
    std::string type = text::ascii_lower(text::trim_ows(v.substr(0, semi)));
    std::vector<HeaderParam> params;
    std::size_t i = semi == std::string_view::npos ? v.size() : semi + 1;
    while (i < v.size()) {
        while (i < v.size() && (_is_lwsp(v[i]) || v[i] == ';')) {
            ++i;
        }
        std::size_t name_start = i;
        while (i < v.size() && v[i] != '=' && v[i] != ';') {
            ++i;
        }
        std::string name = text::ascii_lower(text::trim_ows(v.substr(name_start, i - name_start)));
        if (i >= v.size() || v[i] == ';') {
            // A bare word without '=' carries nothing we use.
            continue;
        }
        ++i;  // '='
        while (i < v.size() && _is_lwsp(v[i])) {
            ++i;
        }
        std::string value;
        if (i < v.size() && v[i] == '"') {
            ++i;
            bool closed = false;
            while (i < v.size()) {
                char c = v[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // Only \" and \\ are unescaped: browsers send file names with raw backslashes
                // (HTML escapes only '"', CR and LF, as %22 %0D %0A), so a general quoted-pair
                // rule would eat the backslashes of "C:\dir\a.png".
                if (c == '\\' && i < v.size() && (v[i] == '"' || v[i] == '\\')) {
                    c = v[i++];
                }
                value.push_back(c);
            }
            if (!closed) {
                throw BadRequest("Unterminated quoted string in multipart header");
            }
            while (i < v.size() && v[i] != ';') {
                ++i;
            }
        } else {
            std::size_t end = v.find(';', i);
            end = end == std::string_view::npos ? v.size() : end;
            value = std::string(text::trim_ows(v.substr(i, end - i)));
            i = end;
        }
        if (!name.empty()) {
            params.push_back({std::move(name), std::move(value)});
        }
    }
    return {std::move(type), std::move(params)};
}

// RFC 8187 ext-value: charset'language'pct-encoded. UTF-8 and ISO-8859-1 are the two charsets
// the RFC requires; anything else, or broken encoding, makes the value unusable (nullopt), and the
// plain parameter is used instead.
std::optional<std::string> _decode_ext_value(std::string_view v) {
    std::size_t q1 = v.find('\'');
    std::size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) {
        return std::nullopt;
    }
    std::string charset = text::ascii_lower(v.substr(0, q1));
    std::string_view encoded = v.substr(q2 + 1);
    std::string bytes;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%') {
            if (i + 2 >= encoded.size()) {
                return std::nullopt;
            }
            int hi = hex_digit(encoded[i + 1]);
            int lo = hex_digit(encoded[i + 2]);
            if (hi < 0 || lo < 0) {
                return std::nullopt;
            }
            bytes.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            bytes.push_back(encoded[i]);
        }
    }
    if (charset == "utf-8") {
        return bytes;
    }
    if (charset == "iso-8859-1") {
        std::string utf8;
        for (char c : bytes) {
            auto u = static_cast<unsigned char>(c);
            if (u < 0x80) {
                utf8.push_back(c);
            } else {
                utf8.push_back(static_cast<char>(0xC0 | (u >> 6)));
                utf8.push_back(static_cast<char>(0x80 | (u & 0x3F)));
            }
        }
        return utf8;
    }
    return std::nullopt;
}

// Header block lines (CRLF separated, folded continuation lines joined) into fields.
Headers _parse_header_block(std::string_view block) {
    Headers headers;
    std::string name;
    std::string value;
    bool have = false;
    auto flush = [&] {
        if (have) {
            headers.add(std::move(name), std::string(text::trim_ows(value)));
            name.clear();
            value.clear();
            have = false;
        }
    };
    while (!block.empty()) {
        std::size_t eol = block.find("\r\n");
        std::string_view line = block.substr(0, eol);
        block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
        if (!line.empty() && _is_lwsp(line.front())) {
            if (!have) {
                throw BadRequest("Malformed multipart header");
            }
            value += ' ';
            value += text::trim_ows(line);
            continue;
        }
        flush();
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 ||
            !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), _is_token_char)) {
            throw BadRequest("Malformed multipart header");
        }
        name = std::string(line.substr(0, colon));
        value = std::string(line.substr(colon + 1));
        have = true;
    }
    flush();
    return headers;
}

// The part being spooled. Writes go straight from the parser's buffer to the page cache: a feed is
// one network read (tens of kilobytes), which the kernel copies in microseconds.
struct _SpoolFd {
    int fd = -1;
    ~_SpoolFd() { close(); }
    void close() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

}  // namespace

SpooledFile::~SpooledFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

const MultipartPart* MultipartForm::field(std::string_view name) const {
    for (const auto& p : parts) {
        if (!p.filename && p.name == name) {
            return &p;
        }
    }
    return nullptr;
}

const MultipartPart* MultipartForm::file(std::string_view name) const {
    for (const auto& p : parts) {
        if (p.filename && p.name == name) {
            return &p;
        }
    }
    return nullptr;
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    std::string type;
    std::vector<HeaderParam> params;
    try {
        std::tie(type, params) = _parse_header_params(content_type);
    } catch (const BadRequest&) {
        return std::nullopt;
    }
    if (type != "multipart/form-data") {
        return std::nullopt;
    }
    for (const auto& p : params) {
        if (p.name != "boundary") {
            continue;
        }
        // RFC 2046 §5.1.1: 1 to 70 bchars, not ending in a space.
        static constexpr std::string_view BCHARS_EXTRA = "'()+_,-./:=? ";
        bool ok =
            !p.value.empty() && p.value.size() <= 70 && p.value.back() != ' ' && std::all_of(p.value.begin(), p.value.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || BCHARS_EXTRA.find(c) != std::string_view::npos;
            });
        return ok ? std::optional<std::string>(p.value) : std::nullopt;
    }
    return std::nullopt;
}

// The body is scanned once. `pending` holds only bytes that cannot be classified yet: at most a
// delimiter's length while inside a part, so a huge upload costs linear time whatever the chunk
// sizes. The stream is treated as if it began with CRLF, which makes the first boundary line
// (legal without a preceding line break) look like every other delimiter.
struct MultipartParser::State {
    enum class Phase {
        preamble,        // looking for the first delimiter; bytes are discarded
        after_boundary,  // `pending` starts with a delimiter candidate; deciding what follows it
        padding,         // on a boundary line after the boundary: transport padding then CRLF
        headers,
        body,
        epilogue,  // after the close delimiter; bytes are discarded
    };

    MultipartLimits limits;
    std::string delimiter;  // CRLF "--" boundary
    std::boyer_moore_horspool_searcher<std::string::const_iterator> searcher;
    Phase phase = Phase::preamble;
    bool in_part = false;
    std::string pending = "\r\n";
    std::string header_block;
    std::size_t header_scan = 0;
    MultipartForm form;
    std::filesystem::path spool_dir;
    _SpoolFd spool;

    State(const std::string& boundary, MultipartLimits l, std::filesystem::path dir)
        : limits(l), delimiter("\r\n--" + boundary), searcher(delimiter.cbegin(), delimiter.cend()), spool_dir(std::move(dir)) {}

    State(const State&) = delete;
    State& operator=(const State&) = delete;

    std::size_t find_delimiter(std::size_t from) const {
        auto it = std::search(pending.cbegin() + static_cast<std::ptrdiff_t>(from), pending.cend(), searcher);
        return it == pending.cend() ? std::string::npos : static_cast<std::size_t>(it - pending.cbegin());
    }

    void append_data(std::string_view bytes) {
        MultipartPart& p = form.parts.back();
        std::size_t limit = p.filename ? limits.max_file_bytes : limits.max_field_bytes;
        if (p.size + bytes.size() > limit) {
            throw HttpError(413, std::string(p.filename ? "Uploaded file is too large" : "Form field is too large"));
        }
        p.size += bytes.size();
        if (spool.fd < 0) {
            p.data.append(bytes);
            return;
        }
        while (!bytes.empty()) {
            ssize_t n = ::write(spool.fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                throw HttpError(500, std::string("Failed to store the upload: ") + std::strerror(n < 0 ? errno : ENOSPC));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void open_spool(MultipartPart& p) {
        std::string name = (spool_dir / "upload-XXXXXX").string();
        int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
        if (fd < 0) {
            throw HttpError(500, std::string("Failed to store the upload: ") + std::strerror(errno));
        }
        spool.fd = fd;
        p.file = std::make_shared<const SpooledFile>(name);
    }

    void end_part() {
        spool.close();
        in_part = false;
    }

    // Text that looked like a delimiter but is not one belongs to wherever we were.
    void keep_as_content(std::size_t from, std::size_t to) {
        if (in_part) {
            append_data(std::string_view(pending).substr(from, to - from));
        }
        phase = in_part ? Phase::body : Phase::preamble;
    }

    void start_part() {
        if (form.parts.size() >= limits.max_parts) {
            throw HttpError(413, std::string("Too many parts in multipart form"));
        }
        form.parts.emplace_back();
        in_part = true;
        // Seeding with CRLF lets an empty header block end with the same CRLFCRLF as any other.
        header_block = "\r\n";
        header_scan = 0;
        phase = Phase::headers;
    }

    void finish_headers(std::string_view block) {
        MultipartPart& p = form.parts.back();
        p.headers = _parse_header_block(block);
        auto disposition = p.headers.get("Content-Disposition");
        if (!disposition) {
            throw BadRequest("Multipart part without Content-Disposition header");
        }
        auto [type, params] = _parse_header_params(*disposition);
        std::optional<std::string> name;
        std::optional<std::string> filename;
        std::optional<std::string> name_ext;
        std::optional<std::string> filename_ext;
        for (auto& prm : params) {
            if (prm.name == "name" && !name) {
                name = std::move(prm.value);
            } else if (prm.name == "filename" && !filename) {
                filename = std::move(prm.value);
            } else if (prm.name == "name*" && !name_ext) {
                name_ext = _decode_ext_value(prm.value);
            } else if (prm.name == "filename*" && !filename_ext) {
                filename_ext = _decode_ext_value(prm.value);
            }
        }
        // RFC 6266 §4.3: the extended form wins when the recipient understands it.
        if (name_ext) {
            name = std::move(name_ext);
        }
        if (filename_ext) {
            filename = std::move(filename_ext);
        }
        if (!name) {
            throw BadRequest("Multipart part without a name in Content-Disposition");
        }
        p.name = std::move(*name);
        p.filename = std::move(filename);
        auto ct = p.headers.get("Content-Type");
        p.content_type = ct && !ct->empty() ? std::string(*ct) : std::string("text/plain");
        if (p.filename && !spool_dir.empty()) {
            open_spool(p);
        }
        phase = Phase::body;
    }

    // Runs the machine over `pending` until it needs more input; returns how much was consumed.
    std::size_t run() {
        std::size_t i = 0;
        const std::size_t dlen = delimiter.size();
        while (i < pending.size()) {
            switch (phase) {
                case Phase::preamble:
                case Phase::body: {
                    std::size_t at = find_delimiter(i);
                    if (at == std::string::npos) {
                        // Keep a tail that may be the start of a delimiter split across feeds.
                        std::size_t safe = pending.size() > dlen - 1 ? pending.size() - (dlen - 1) : 0;
                        if (safe > i) {
                            if (phase == Phase::body) {
                                append_data(std::string_view(pending).substr(i, safe - i));
                            }
                            i = safe;
                        }
                        return i;
                    }
                    if (phase == Phase::body) {
                        append_data(std::string_view(pending).substr(i, at - i));
                    }
                    i = at;
                    phase = Phase::after_boundary;
                    break;
                }
                case Phase::after_boundary: {
                    // `i` is at the candidate; what follows the boundary decides.
                    std::size_t k = i + dlen;
                    if (k >= pending.size()) {
                        return i;
                    }
                    char c = pending[k];
                    if (c == '-') {
                        if (k + 1 >= pending.size()) {
                            return i;
                        }
                        if (pending[k + 1] == '-') {
                            // Close delimiter; padding, CRLF and any epilogue are ignored.
                            end_part();
                            phase = Phase::epilogue;
                            i = k + 2;
                            break;
                        }
                        keep_as_content(i, k);
                        i = k;
                        break;
                    }
                    if (_is_lwsp(c) || c == '\r') {
                        end_part();
                        phase = Phase::padding;
                        i = k;
                        break;
                    }
                    // "--boundaryX": the boundary is only a prefix of longer text.
                    keep_as_content(i, k);
                    i = k;
                    break;
                }
                case Phase::padding: {
                    while (i < pending.size() && _is_lwsp(pending[i])) {
                        ++i;
                    }
                    if (i + 1 >= pending.size()) {
                        return i;
                    }
                    if (pending[i] != '\r' || pending[i + 1] != '\n') {
                        throw BadRequest("Malformed multipart boundary line");
                    }
                    i += 2;
                    start_part();
                    break;
                }
                case Phase::headers: {
                    // Copy no more than a legal header block can span (seed CRLF, headers,
                    // CRLFCRLF) plus one byte to notice the excess: the rest of `pending` may be
                    // the whole remaining upload.
                    std::size_t before = header_block.size();
                    std::size_t cap = limits.max_header_bytes + 7;
                    std::size_t take = std::min(pending.size() - i, cap > before ? cap - before : 0);
                    header_block.append(pending, i, take);
                    std::size_t end = header_block.find("\r\n\r\n", header_scan);
                    if (end == std::string::npos) {
                        // The seed CRLF and a possibly split terminator are not header bytes.
                        if (header_block.size() > limits.max_header_bytes + 5) {
                            throw HttpError(413, std::string("Multipart part headers are too large"));
                        }
                        header_scan = header_block.size() - 3;
                        return i + take;
                    }
                    // `end` is 0 for an empty header block, else past the seed CRLF.
                    std::size_t header_bytes = end == 0 ? 0 : end - 2;
                    if (header_bytes > limits.max_header_bytes) {
                        throw HttpError(413, std::string("Multipart part headers are too large"));
                    }
                    i += end + 4 - before;
                    finish_headers(std::string_view(header_block).substr(2, header_bytes));
                    header_block.clear();
                    break;
                }
                case Phase::epilogue: return pending.size();
            }
        }
        return i;
    }
};

MultipartParser::MultipartParser(std::string boundary, MultipartLimits limits, std::filesystem::path spool_dir) {
    if (boundary.empty() || boundary.find_first_of("\r\n") != std::string::npos) {
        throw BadRequest("Invalid multipart boundary");
    }
    state_ = std::make_unique<State>(boundary, limits, std::move(spool_dir));
}

MultipartParser::~MultipartParser() = default;

void MultipartParser::feed(std::string_view bytes) {
    State& s = *state_;
    if (s.phase == State::Phase::epilogue) {
        return;
    }
    s.pending.append(bytes);
    s.pending.erase(0, s.run());
}

MultipartForm MultipartParser::finish() {
    State& s = *state_;
    if (s.phase != State::Phase::epilogue) {
        throw BadRequest("Multipart body is not terminated by its closing boundary");
    }
    return std::move(s.form);
}

}  // namespace vellorin::http
