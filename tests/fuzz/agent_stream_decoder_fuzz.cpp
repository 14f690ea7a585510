// A model's streamed answer is outside input: any bytes, cut anywhere, reach both decoders (the
// OpenAI form through the SSE parser, Ollama's lines directly). A decoder may refuse the stream
// with a model error, but never crash, and the cut must not change what it assembles.
#include "platform/agents/chat_model.h"
#include "platform/agents/stream_decoder.h"
#include "platform/http_client/sse.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace vellorin;

// Ids made for calls that came without one differ from run to run; nothing else may.
std::string _without_made_ids(agents::Json m) {
    if (m.contains("tool_calls")) {
        for (auto& c : m["tool_calls"]) {
            c.erase("id");
        }
    }
    return m.dump(-1, ' ', false, agents::Json::error_handler_t::replace);
}

// The assembled message, or the failure's kind when the stream is refused.
std::string _openai(const std::vector<std::string_view>& reads) {
    http_client::SseParser parser;
    agents::OpenAiStreamDecoder decoder;
    std::string content;
    std::vector<std::pair<int, std::string>> args;  // per call index, in order of first appearance
    try {
        for (auto r : reads) {
            for (const auto& ev : parser.feed(r)) {
                for (const auto& p : decoder.feed_event(ev.data)) {
                    content += p.content;
                    for (const auto& c : p.tool_call_chunks) {
                        auto it = std::find_if(args.begin(), args.end(), [&](const auto& a) { return a.first == c.index; });
                        if (it == args.end()) {
                            args.emplace_back(c.index, c.args);
                        } else {
                            it->second += c.args;
                        }
                    }
                }
            }
        }
    } catch (const agents::ModelError& e) {
        return std::string("failed: ") + e.kind();
    }
    // The pieces and the assembled message must tell the same answer.
    auto m = decoder.message();
    if (m.value("content", "") != content) {
        std::abort();
    }
    const auto calls = decoder.tool_calls();
    if (calls.size() != args.size()) {
        std::abort();
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].arguments != args[i].second || calls[i].id.empty()) {
            std::abort();
        }
    }
    return _without_made_ids(std::move(m));
}

std::string _ollama(const std::vector<std::string_view>& reads) {
    agents::OllamaStreamDecoder decoder;
    std::size_t calls = 0;
    try {
        for (auto r : reads) {
            for (const auto& p : decoder.feed(r)) {
                calls += p.tool_call_chunks.size();
            }
        }
        for (const auto& p : decoder.finish()) {
            calls += p.tool_call_chunks.size();
        }
    } catch (const agents::ModelError& e) {
        return std::string("failed: ") + e.kind();
    }
    if (decoder.tool_calls().size() != calls) {
        std::abort();
    }
    return _without_made_ids(decoder.message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::string_view all(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::size_t a = all.empty() ? 0 : data[0] % (all.size() + 1);
    const std::size_t b = all.empty() ? 0 : data[1] % (all.size() + 1);
    const std::size_t lo = a < b ? a : b;
    const std::size_t hi = a < b ? b : a;
    const std::vector<std::string_view> whole{all};
    const std::vector<std::string_view> cut{all.substr(0, lo), all.substr(lo, hi - lo), all.substr(hi)};
    // A BOM is recognised only when it arrives whole, so a cut inside it may change the stream.
    if (_openai(whole) != _openai(cut) && lo >= 3) {
        std::abort();
    }
    if (_ollama(whole) != _ollama(cut)) {
        std::abort();
    }
    return 0;
}
