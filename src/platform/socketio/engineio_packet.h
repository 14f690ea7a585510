#pragma once
// Engine.IO v4 packets: one type digit followed by its data. A polling body joins packets with
// the record separator 0x1E; a binary message inside a body is the record `b<base64>`.
// Pure functions, no I/O; views point into the caller's buffer.

#include "platform/text/base64.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellorin::socketio {

enum class EioType : char {
    open = '0',
    close = '1',
    ping = '2',
    pong = '3',
    message = '4',
    upgrade = '5',
    noop = '6',
};

inline constexpr char EIO_RECORD_SEPARATOR = '\x1e';

struct EioView {
    EioType type = EioType::noop;
    std::string_view data;  // for a base64 record: the base64 text, not yet decoded
    bool base64 = false;    // a `b<base64>` binary message
};

// One text packet (a WS text frame or one polling record). nullopt for an empty input or a type
// character that is not one of the seven.
std::optional<EioView> decode_eio_text(std::string_view text);

// Splits a polling body. Returns false (and leaves `out` partly filled) when any record is
// malformed or the body is empty: the session must then be closed.
bool decode_eio_payload(std::string_view body, std::vector<EioView>& out);

using text::decode_base64;
using text::encode_base64;

}  // namespace vellorin::socketio
