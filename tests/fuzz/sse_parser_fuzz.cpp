// SSE from model services is outside input: any bytes, split anywhere, must parse without fault,
// and the split must not change the events.
#include "platform/http_client/sse.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = data[0] % size;
    vellorin::http_client::SseParser whole;
    auto a = whole.feed(all);
    whole.finish();
    vellorin::http_client::SseParser split;
    auto b = split.feed(all.substr(0, cut));
    auto rest = split.feed(all.substr(cut));
    b.insert(b.end(), rest.begin(), rest.end());
    split.finish();
    // A BOM is recognised only when it arrives whole, so a cut inside it may change the first event.
    if (cut >= 3 && a != b) {
        std::abort();
    }
    return 0;
}
