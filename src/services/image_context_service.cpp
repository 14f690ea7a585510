#include "services/image_context_service.h"

#include "common.h"
#include "platform/text/text.h"
#include "services/db_service.h"

namespace vellorin::services {

namespace {

Json _string_or_null(const Json& v) { return v.is_string() ? v : Json(nullptr); }

// At most IMAGE_SUMMARY_MAX_CHARS characters; a text that had to be cut loses its trailing
// blanks too, so the cut never ends on a dangling space.
Json _capped_summary(const Json& text_value) {
    if (!text_value.is_string()) {
        return nullptr;
    }
    const std::string& full = text_value.get_ref<const std::string&>();
    const std::string_view cut = text::utf8_prefix(full, IMAGE_SUMMARY_MAX_CHARS);
    if (cut.size() == full.size()) {
        return text_value;
    }
    const std::string_view inner = text::trim(cut);
    return std::string(inner.empty() ? std::string_view()
                                     : cut.substr(0, static_cast<std::size_t>(inner.data() - cut.data()) + inner.size()));
}

Json _record_from_row(const std::string& file_id, const Json& row) {
    Json status = _string_or_null(row.value("summary_status", Json()));
    if (!status.is_string() || status.get_ref<const std::string&>().empty()) {
        status = "unavailable";
    }
    Json out = Json::object();
    out["file_id"] = file_id;
    out["summary_text"] = _capped_summary(row.value("summary_text", Json()));
    out["summary_status"] = std::move(status);
    out["provider"] = _string_or_null(row.value("provider", Json()));
    out["updated_at"] = _string_or_null(row.value("updated_at", Json()));
    return out;
}

}  // namespace

ImageContextService::ImageContextService(DatabaseService& db, bool enabled, std::string provider)
    : db_(db), enabled_(enabled), provider_(std::move(provider)) {}

std::unique_ptr<ImageContextService> ImageContextService::from_env(DatabaseService& db) {
    const bool enabled = env_flag("CHAT_IMAGE_SUMMARY_ENABLED", false);
    const std::string provider(text::trim(env_value("CHAT_IMAGE_SUMMARY_PROVIDER").value_or("")));
    return std::make_unique<ImageContextService>(db, enabled, provider);
}

Json ImageContextService::empty_record(const std::string& file_id) const {
    Json out = Json::object();
    out["file_id"] = file_id;
    out["summary_text"] = nullptr;
    out["summary_status"] = enabled_ ? "unavailable" : "disabled";
    out["provider"] = provider_.empty() ? Json(nullptr) : Json(provider_);
    out["updated_at"] = nullptr;
    return out;
}

boost::asio::awaitable<Json> ImageContextService::get_cached_summary(std::string file_id) {
    const Json row = co_await db_.get_image_context_cache(file_id);
    co_return row.is_object() ? _record_from_row(file_id, row) : empty_record(file_id);
}

boost::asio::awaitable<Json> ImageContextService::ensure_summary(std::string file_id) {
    const Json row = co_await db_.get_image_context_cache(file_id);
    if (row.is_object()) {
        const Json status = row.value("summary_status", Json());
        if (status.is_string() && text::ascii_lower(text::trim(status.get_ref<const std::string&>())) == "ready") {
            co_return _record_from_row(file_id, row);
        }
    }
    if (enabled_ && !provider_.empty()) {
        co_await db_.upsert_image_context_cache(file_id, std::nullopt, "unavailable", provider_);
    }
    co_return empty_record(file_id);
}

}  // namespace vellorin::services
