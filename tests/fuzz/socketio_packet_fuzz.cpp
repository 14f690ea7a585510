// Socket.IO packets arrive as the data of Engine.IO messages from any client.
#include "platform/socketio/socketio_packet.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace vellorin::socketio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto packet = decode_sio_packet(input);
    if (!packet) {
        return 0;
    }
    // A bare number right after the header reads as an ack id: the wire format itself is
    // ambiguous there. Only a CONNECT can carry one (it is then refused), and nothing emits it.
    if (packet->data && packet->data->is_number()) {
        return 0;
    }
    // What was accepted must encode to something that decodes to the same packet.
    std::string encoded;
    append_sio_packet(encoded, *packet);
    auto again = decode_sio_packet(encoded);
    if (!again || again->type != packet->type || again->nsp != packet->nsp || again->id != packet->id ||
        again->attachments != packet->attachments || again->data != packet->data) {
        std::abort();
    }
    return 0;
}
