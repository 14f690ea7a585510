#include "platform/image/jpeg_shared.h"

#include "platform/image/image.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <jerror.h>

namespace vellorin::image::jpeg_strips {

namespace {

void _error_exit(j_common_ptr c) {
    auto* e = reinterpret_cast<ErrorJump*>(c->err);
    (*c->err->format_message)(c, e->message);
    e->failed = true;
    std::longjmp(e->jump, 1);
}

void _emit_message(j_common_ptr c, int level) {
    auto* e = reinterpret_cast<ErrorJump*>(c->err);
    if (level < 0 && (!e->lenient || c->err->msg_code == JWRN_JPEG_EOF)) {
        _error_exit(c);
    }
}

void _dest_init(j_compress_ptr c) {
    auto* d = reinterpret_cast<MemoryDestination*>(c->dest);
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = d->capacity;
}

boolean _dest_grow(j_compress_ptr c) {
    auto* d = reinterpret_cast<MemoryDestination*>(c->dest);
    std::size_t bigger = d->capacity * 2;
    auto* grown = static_cast<unsigned char*>(std::realloc(d->buffer, bigger));
    if (grown == nullptr) {
        c->err->msg_code = JERR_OUT_OF_MEMORY;
        (*c->err->error_exit)(reinterpret_cast<j_common_ptr>(c));
    }
    d->buffer = grown;
    d->pub.next_output_byte = grown + d->capacity;
    d->pub.free_in_buffer = bigger - d->capacity;
    d->capacity = bigger;
    return TRUE;
}

void _dest_term(j_compress_ptr c) {
    auto* d = reinterpret_cast<MemoryDestination*>(c->dest);
    d->length = d->capacity - d->pub.free_in_buffer;
}

}  // namespace

jpeg_error_mgr* error_manager(ErrorJump& e) {
    jpeg_std_error(&e.pub);
    e.pub.error_exit = _error_exit;
    e.pub.emit_message = _emit_message;
    e.message[0] = '\0';
    e.failed = false;
    e.lenient = false;
    return &e.pub;
}

[[noreturn]] void fail(const char* what, const ErrorJump& e) {
    throw ImageError(std::string(what) + ": " + (e.message[0] != '\0' ? e.message : "libjpeg failed"));
}

Output::Output(std::size_t expected) {
    dest.capacity = std::max<std::size_t>(expected, 1 << 16);
    dest.buffer = static_cast<unsigned char*>(std::malloc(dest.capacity));
    if (dest.buffer == nullptr) {
        throw std::bad_alloc();
    }
    dest.pub.init_destination = _dest_init;
    dest.pub.empty_output_buffer = _dest_grow;
    dest.pub.term_destination = _dest_term;
}

Output::~Output() { std::free(dest.buffer); }

int mcu_height(int bands) { return bands == 3 ? 16 : 8; }

std::uint16_t be16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) << 8 | static_cast<unsigned char>(b[at + 1]));
}

bool find_layout(std::string_view b, Layout& out) {
    if (b.size() < 4 || static_cast<unsigned char>(b[0]) != 0xFF || static_cast<unsigned char>(b[1]) != 0xD8) {
        return false;
    }
    std::size_t at = 2;
    while (at + 4 <= b.size()) {
        if (static_cast<unsigned char>(b[at]) != 0xFF) {
            return false;
        }
        const unsigned char marker = static_cast<unsigned char>(b[at + 1]);
        if (marker == 0xFF) {
            ++at;  // fill byte
            continue;
        }
        const std::size_t length = be16(b, at + 2);
        if (length < 2 || at + 2 + length > b.size()) {
            return false;
        }
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
            out.sof = at;
        }
        if (marker == 0xDA) {
            out.scan_start = at + 2 + length;
            if (b.size() < out.scan_start + 2 || b.substr(b.size() - 2) != "\xFF\xD9") {
                return false;
            }
            out.scan_end = b.size() - 2;
            return out.sof != 0;
        }
        at += 2 + length;
    }
    return false;
}

void append_renumbered(std::string& out, std::string_view data, int& next) {
    std::size_t from = 0;
    while (from < data.size()) {
        const void* hit = std::memchr(data.data() + from, 0xFF, data.size() - from);
        std::size_t at = hit == nullptr ? data.size() : static_cast<std::size_t>(static_cast<const char*>(hit) - data.data());
        if (at + 1 >= data.size()) {
            out.append(data.substr(from));
            return;
        }
        const unsigned char marker = static_cast<unsigned char>(data[at + 1]);
        out.append(data.substr(from, at + 1 - from));
        if (marker >= 0xD0 && marker <= 0xD7) {
            out.push_back(static_cast<char>(0xD0 + (next++ & 7)));
        } else {
            out.push_back(static_cast<char>(marker));
        }
        from = at + 2;
    }
}

void put_be16(std::string& s, std::size_t at, unsigned v) {
    s[at] = static_cast<char>((v >> 8) & 0xFF);
    s[at + 1] = static_cast<char>(v & 0xFF);
}

}  // namespace vellorin::image::jpeg_strips
