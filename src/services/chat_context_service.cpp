#include "services/chat_context_service.h"

#include "platform/log/log.h"
#include "platform/loop/loop.h"
#include "platform/mime/mime.h"
#include "platform/text/base64.h"
#include "platform/text/text.h"
#include "services/assets_paths.h"
#include "services/chat_message_normalization_service.h"
#include "services/file_io.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vellorin::services {

namespace {

struct ImageReference {
    std::string file_id;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

struct SummaryEntry {
    std::string file_id;
    Json text;  // string or null
    std::string status;
};

bool _is_user(const Json& m) { return m.is_object() && m.value("role", Json()) == "user"; }

std::int64_t _whole_number(const Json& v, const char* what) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            throw std::invalid_argument(std::string("image reference ") + what + " is out of range");
        }
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // 640.0 is a whole number written as a float; 640.5 is not one.
        if (std::isfinite(d) && std::abs(d) < 9.2e18 && std::trunc(d) == d) {
            return static_cast<std::int64_t>(d);
        }
    } else if (v.is_string()) {
        if (auto n = parse_whole_number(v.get_ref<const std::string&>())) {
            return *n;
        }
    }
    throw std::invalid_argument(std::string("image reference ") + what +
                                " is not a whole number: " + std::string(text::utf8_prefix(v.dump(), 64)));
}

// A reference names a stored file by a plain file id and gives its size; any other "image_ref"
// part is not one. A size that is present but not a number fails the build.
std::optional<ImageReference> _reference_of(const Json& part) {
    if (!is_part_of_type(part, "image_ref")) {
        return std::nullopt;
    }
    const auto ref_it = part.find("image_ref");
    if (ref_it == part.end() || !ref_it->is_object()) {
        return std::nullopt;
    }
    const Json& ref = *ref_it;
    const Json file_id = ref.value("file_id", Json());
    const Json width = ref.value("width", Json());
    const Json height = ref.value("height", Json());
    if (!file_id.is_string() || width.is_null() || height.is_null()) {
        return std::nullopt;
    }
    ImageReference out;
    out.file_id = std::string(text::trim(file_id.get_ref<const std::string&>()));
    if (!is_plain_file_id(out.file_id)) {
        return std::nullopt;
    }
    out.width = _whole_number(width, "width");
    out.height = _whole_number(height, "height");
    return out;
}

bool _is_legacy_link(const Json& part) {
    if (!is_part_of_type(part, "image_url")) {
        return false;
    }
    const auto it = part.find("image_url");
    if (it == part.end() || !it->is_object()) {
        return false;
    }
    const Json url = it->value("url", Json());
    return url.is_string() && !text::trim(url.get_ref<const std::string&>()).empty();
}

std::string _summary_block(const std::vector<SummaryEntry>& entries) {
    std::string out;
    int shown = 0;
    for (const auto& e : entries) {
        if (!e.text.is_string() || text::trim(e.text.get_ref<const std::string&>()).empty()) {
            continue;
        }
        out += shown == 0 ? "<image_summaries>\n" : "\n";
        out += "<image_summary index=\"" + std::to_string(++shown) + "\" file_id=\"" + e.file_id + "\" status=\"" + e.status + "\">\n";
        out += text::trim(e.text.get_ref<const std::string&>());
        out += "\n</image_summary>";
    }
    if (shown > 0) {
        out += "\n</image_summaries>";
    }
    return out;
}

std::string _reference_text(const std::string& base_text, const std::vector<ImageReference>& refs, std::size_t legacy_links,
                            const std::vector<SummaryEntry>& summaries) {
    std::vector<std::string> sections;
    if (const auto base = text::trim(base_text); !base.empty()) {
        sections.emplace_back(base);
    }
    if (auto block = _summary_block(summaries); !block.empty()) {
        sections.push_back(std::move(block));
    }
    std::string out;
    if (!sections.empty()) {
        for (std::size_t i = 0; i < sections.size(); ++i) {
            out += (i == 0 ? "" : "\n\n") + sections[i];
        }
        return out;
    }
    if (!refs.empty()) {
        out = "<image_references>";
        for (std::size_t i = 0; i < refs.size(); ++i) {
            out += "\n<image_ref index=\"" + std::to_string(i + 1) + "\" file_id=\"" + refs[i].file_id + "\" width=\"" +
                   std::to_string(refs[i].width) + "\" height=\"" + std::to_string(refs[i].height) + "\" />";
        }
        out += "\n</image_references>";
        return out;
    }
    if (legacy_links > 0) {
        return "<legacy_image_references count=\"" + std::to_string(legacy_links) + "\" />";
    }
    return out;
}

std::optional<std::string> _read_data_url(SettingsService& settings, const std::string& file_id, std::size_t max_bytes) {
    const auto path = find_asset_file(settings, file_id);
    if (!path) {
        return std::nullopt;
    }
    try {
        // The size is checked before the read so a huge file is never loaded, and again after it
        // in case the file grew in between.
        std::error_code ec;
        const auto st = std::filesystem::symlink_status(*path, ec);
        if (!ec && std::filesystem::is_regular_file(st)) {
            const auto size = std::filesystem::file_size(*path, ec);
            if (!ec && size > max_bytes) {
                log::error("⚠️ image " + file_id + " not attached: " + std::to_string(size) + " bytes is over the limit of " +
                           std::to_string(max_bytes));
                return std::nullopt;
            }
        }
        auto bytes = file_io::read_regular_file(*path);
        if (!bytes) {
            return std::nullopt;
        }
        if (bytes->size() > max_bytes) {
            log::error("⚠️ image " + file_id + " not attached: it grew over the limit of " + std::to_string(max_bytes) + " bytes");
            return std::nullopt;
        }
        const std::string mime_type = mime::guess_type(file_id).value_or("application/octet-stream");
        return "data:" + mime_type + ";base64," + text::encode_base64(*bytes);
    } catch (const std::exception& e) {
        log::error("⚠️ image " + file_id + " not attached: " + e.what());
        return std::nullopt;
    }
}

}  // namespace

std::vector<Json> split_messages_into_user_turns(const Json& messages) {
    std::vector<Json> turns;
    if (!messages.is_array()) {
        return turns;
    }
    for (const auto& m : messages) {
        if (_is_user(m)) {
            turns.push_back(Json::array());
        }
        if (!turns.empty()) {
            turns.back().push_back(m);
        }
    }
    return turns;
}

Json select_recent_user_turns(const Json& messages, int limit) {
    const auto turns = split_messages_into_user_turns(messages);
    if (turns.empty()) {
        return messages;
    }
    const std::size_t keep = static_cast<std::size_t>(std::max(1, limit));
    Json out = Json::array();
    for (std::size_t i = turns.size() > keep ? turns.size() - keep : 0; i < turns.size(); ++i) {
        for (const auto& m : turns[i]) {
            out.push_back(m);
        }
    }
    return out;
}

boost::asio::awaitable<ModelContext> build_model_context(Json messages, int max_user_turns, SummaryLookup lookup, FileLoader loader) {
    if (!messages.is_array()) {
        throw std::invalid_argument("messages must be a list");
    }
    const Json selected = select_recent_user_turns(messages, max_user_turns);
    std::size_t last_user = selected.size();
    for (std::size_t i = 0; i < selected.size(); ++i) {
        if (_is_user(selected[i])) {
            last_user = i;
        }
    }

    Json result = Json::array();
    Json status_counts = Json::object();
    int injected = 0;
    for (std::size_t i = 0; i < selected.size(); ++i) {
        const Json& m = selected[i];
        const auto content_it = m.is_object() ? m.find("content") : m.end();
        if (!_is_user(m) || content_it == m.end() || !content_it->is_array()) {
            result.push_back(m);
            continue;
        }
        const Json& content = *content_it;
        std::vector<ImageReference> refs;
        std::vector<const Json*> legacy_links;
        for (const auto& part : content) {
            if (auto ref = _reference_of(part)) {
                refs.push_back(std::move(*ref));
            } else if (_is_legacy_link(part)) {
                legacy_links.push_back(&part);
            }
        }
        std::vector<SummaryEntry> summaries;
        if (lookup) {
            for (const auto& ref : refs) {
                Json record;
                try {
                    record = co_await lookup(ref.file_id);
                } catch (const std::exception& e) {
                    log::error("⚠️ image summary of " + ref.file_id + " failed: " + e.what());
                    record = Json{{"summary_text", nullptr}, {"summary_status", "failed"}};
                }
                const Json status = record.is_object() ? record.value("summary_status", Json()) : Json();
                SummaryEntry entry;
                entry.file_id = ref.file_id;
                entry.text = record.is_object() ? record.value("summary_text", Json()) : Json();
                entry.status = status.is_string() && !status.get_ref<const std::string&>().empty() ? status.get<std::string>()
                                                                                                   : std::string("missing");
                const int seen = status_counts.value(entry.status, 0);
                status_counts[entry.status] = seen + 1;
                summaries.push_back(std::move(entry));
            }
        }
        const std::string ref_text = _reference_text(joined_text_parts(content), refs, legacy_links.size(), summaries);

        Json out = m;
        if (i != last_user) {
            out["content"] = ref_text;
            result.push_back(std::move(out));
            continue;
        }
        Json mixed = Json::array();
        if (!ref_text.empty()) {
            mixed.push_back(Json{{"type", "text"}, {"text", ref_text}});
        }
        if (loader) {
            for (const auto& ref : refs) {
                if (auto url = co_await loader(ref.file_id)) {
                    mixed.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", std::move(*url)}}}});
                    ++injected;
                }
            }
        }
        for (const Json* link : legacy_links) {
            mixed.push_back(*link);
        }
        const bool only_text = mixed.size() == 1 && !ref_text.empty();
        out["content"] = mixed.empty() || only_text ? Json(ref_text) : std::move(mixed);
        result.push_back(std::move(out));
    }

    ModelContext ctx;
    ctx.debug = Json::object();
    ctx.debug["selected_user_turns"] = split_messages_into_user_turns(selected).size();
    ctx.debug["selected_message_count"] = result.size();
    ctx.debug["injected_images"] = injected;
    ctx.debug["summary_status_counts"] = std::move(status_counts);
    ctx.messages = std::move(result);
    co_return ctx;
}

boost::asio::awaitable<std::optional<std::string>> load_file_as_data_url(SettingsService& settings, boost::asio::thread_pool& pool,
                                                                         std::string file_id, std::size_t max_bytes) {
    if (!is_plain_file_id(file_id)) {
        co_return std::nullopt;
    }
    co_return co_await loop::run_blocking(pool, [&settings, file_id, max_bytes] { return _read_data_url(settings, file_id, max_bytes); });
}

}  // namespace vellorin::services
