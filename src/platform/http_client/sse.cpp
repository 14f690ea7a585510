#include "platform/http_client/sse.h"

#include <charconv>

namespace vellorin::http_client {

std::vector<SseEvent> SseParser::feed(std::string_view bytes) {
    std::vector<SseEvent> out;
    if (!started_ && !bytes.empty()) {
        started_ = true;
        if (bytes.starts_with("\xEF\xBB\xBF")) {
            bytes.remove_prefix(3);
        }
    }
    std::size_t i = 0;
    if (skip_lf_ && !bytes.empty()) {
        if (bytes[0] == '\n') {
            i = 1;
        }
        skip_lf_ = false;
    }
    std::size_t start = i;
    for (; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c != '\n' && c != '\r') {
            continue;
        }
        if (partial_.empty()) {
            line(bytes.substr(start, i - start), out);
        } else {
            partial_.append(bytes.substr(start, i - start));
            line(partial_, out);
            partial_.clear();
        }
        if (c == '\r') {
            if (i + 1 < bytes.size()) {
                if (bytes[i + 1] == '\n') {
                    ++i;
                }
            } else {
                skip_lf_ = true;
            }
        }
        start = i + 1;
    }
    partial_.append(bytes.substr(start));
    return out;
}

void SseParser::line(std::string_view l, std::vector<SseEvent>& out) {
    if (l.empty()) {
        if (has_data_) {
            if (!current_.data.empty() && current_.data.back() == '\n') {
                current_.data.pop_back();
            }
            current_.id = last_id_;
            out.push_back(std::move(current_));
        }
        current_ = SseEvent();
        has_data_ = false;
        pending_ = false;
        return;
    }
    pending_ = true;
    if (l.front() == ':') {
        return;  // comment, e.g. a keep-alive
    }
    std::string_view field = l;
    std::string_view value;
    if (const auto colon = l.find(':'); colon != std::string_view::npos) {
        field = l.substr(0, colon);
        value = l.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
    }
    if (field == "data") {
        current_.data.append(value);
        current_.data.push_back('\n');
        has_data_ = true;
    } else if (field == "event") {
        current_.event = std::string(value);
    } else if (field == "id") {
        if (value.find('\0') == std::string_view::npos) {
            last_id_ = std::string(value);
        }
    } else if (field == "retry") {
        long v = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        if (ec == std::errc() && p == value.data() + value.size() && !value.empty() &&
            value.find_first_not_of("0123456789") == std::string_view::npos) {
            current_.retry = v;
        }
    }
}

bool SseParser::finish() {
    const bool had = pending_ || !partial_.empty();
    partial_.clear();
    current_ = SseEvent();
    has_data_ = false;
    pending_ = false;
    return had;
}

}  // namespace vellorin::http_client
