#include "platform/socketio/engineio_packet.h"

namespace vellorin::socketio {

std::optional<EioView> decode_eio_text(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    char c = text.front();
    if (c == 'b') {
        return EioView{EioType::message, text.substr(1), true};
    }
    if (c < '0' || c > '6') {
        return std::nullopt;
    }
    return EioView{static_cast<EioType>(c), text.substr(1), false};
}

bool decode_eio_payload(std::string_view body, std::vector<EioView>& out) {
    if (body.empty()) {
        return false;
    }
    for (;;) {
        auto sep = body.find(EIO_RECORD_SEPARATOR);
        auto packet = decode_eio_text(body.substr(0, sep));
        if (!packet) {
            return false;
        }
        out.push_back(*packet);
        if (sep == std::string_view::npos) {
            return true;
        }
        body.remove_prefix(sep + 1);
    }
}

}  // namespace vellorin::socketio
