#pragma once
// What the JPEG strip encoder and decoder share over libjpeg: the error jump, a memory
// destination, and the walk over a file's markers. Internal to those two units.

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace vellorin::image::jpeg_strips {

// libjpeg reports failures through a callback that must not return. The calls that use this run
// between a setjmp and that callback's longjmp, in functions that hold nothing needing a
// destructor, so the jump skips no C++ clean-up; C++ exceptions never cross libjpeg's frames.
struct ErrorJump {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool failed;
    bool lenient;  // only a file cut short fails
};

// Sets `e` up and returns it for a libjpeg object's `err`. Warnings about damaged data (level -1)
// fail the call: a picture with made-up blocks must not be stored as if it were the one sent. A
// lenient decode lets libjpeg's repairs through, as the general decoder does for uploads, and
// stops only at a file cut short.
jpeg_error_mgr* error_manager(ErrorJump& e);

[[noreturn]] void fail(const char* what, const ErrorJump& e);

// Output into a malloc'd buffer that this code owns in every outcome (libjpeg's own memory
// destination leaves the caller a stale pointer when a failure comes after it grew).
struct MemoryDestination {
    jpeg_destination_mgr pub;
    unsigned char* buffer;
    std::size_t capacity;
    std::size_t length;
};

// Freed with std::free whatever happened; `length` is valid after a successful finish.
struct Output {
    MemoryDestination dest{};
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    explicit Output(std::size_t expected);
    ~Output();
    std::string_view bytes() const { return {reinterpret_cast<const char*>(dest.buffer), dest.length}; }
};

// Rows in an MCU: 16 for 4:2:0 colour, 8 for grey.
int mcu_height(int bands);

std::uint16_t be16(std::string_view b, std::size_t at);
void put_be16(std::string& s, std::size_t at, unsigned v);

// Where a file of libjpeg's own making keeps its frame header and its entropy-coded data.
struct Layout {
    std::size_t sof = 0;         // offset of the SOF marker
    std::size_t scan_start = 0;  // first byte after the SOS segment
    std::size_t scan_end = 0;    // offset of the EOI marker
};

// Walks the markers up to the first scan; false when the file is not laid out so.
bool find_layout(std::string_view b, Layout& out);

// Appends entropy-coded data, numbering its restart markers on from `next` (stuffed 0xFF 0x00
// pairs and the data itself are copied as they are).
void append_renumbered(std::string& out, std::string_view data, int& next);

}  // namespace vellorin::image::jpeg_strips
