// Polling bodies and WebSocket text frames come straight from the peer.
#include "platform/socketio/engineio_packet.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

using namespace vellorin::socketio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<EioView> packets;
    if (decode_eio_payload(input, packets)) {
        for (const auto& p : packets) {
            // Every view must lie inside the input.
            if (p.data.data() < input.data() || p.data.data() + p.data.size() > input.data() + input.size()) {
                std::abort();
            }
            if (p.base64) {
                // Non-canonical padding bits are accepted (as Node's decoder does), so compare bytes.
                if (auto bytes = decode_base64(p.data); bytes && decode_base64(encode_base64(*bytes)) != bytes) {
                    std::abort();
                }
            }
        }
    }
    if (auto p = decode_eio_text(input); p && p->data.size() + 1 != input.size()) {
        std::abort();
    }
    if (decode_base64(encode_base64(input)) != std::string(input)) {
        std::abort();
    }
    return 0;
}
