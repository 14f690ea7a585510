#pragma once
// Server-sent events as model services stream them (WHATWG HTML, "Parsing an event stream").
// Bytes come in pieces that split lines anywhere, CR LF included; the parser keeps what is not
// complete yet. The one place SSE framing is read.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellorin::http_client {

struct SseEvent {
    std::string event;  // empty means "message"
    std::string data;   // data lines joined with "\n"
    std::string id;
    std::optional<long> retry;
    bool operator==(const SseEvent&) const = default;
};

class SseParser {
public:
    // The events completed by `bytes`, in order.
    std::vector<SseEvent> feed(std::string_view bytes);
    // Call at the end of the stream; an event without its closing blank line is dropped, as the
    // standard says, so this only reports whether one was pending.
    bool finish();

private:
    void line(std::string_view l, std::vector<SseEvent>& out);

    std::string partial_;   // an unterminated line
    bool skip_lf_ = false;  // the previous piece ended in CR
    bool started_ = false;  // a leading BOM is dropped (when it arrives in one piece)
    SseEvent current_;
    bool has_data_ = false;
    bool pending_ = false;
    std::string last_id_;
};

}  // namespace vellorin::http_client
