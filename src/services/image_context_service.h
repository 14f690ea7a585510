#pragma once
// Short cached descriptions of uploaded images, for the older turns of a conversation whose
// pixels the model no longer sees. This server writes no summary text: it records that one is
// wanted and serves any ready one the cache holds.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace vellorin::services {

using Json = nlohmann::ordered_json;

class DatabaseService;

inline constexpr std::size_t IMAGE_SUMMARY_MAX_CHARS = 400;

// Summary records are {"file_id", "summary_text", "summary_status", "provider", "updated_at"}.
class ImageContextService {
public:
    ImageContextService(DatabaseService& db, bool enabled, std::string provider);
    // CHAT_IMAGE_SUMMARY_ENABLED (a flag, off by default) and CHAT_IMAGE_SUMMARY_PROVIDER
    // (trimmed), read once here.
    static std::unique_ptr<ImageContextService> from_env(DatabaseService& db);

    // The cached summary (its text cut to IMAGE_SUMMARY_MAX_CHARS characters), or a record saying
    // summaries are "disabled" or "unavailable". Database failures are thrown.
    boost::asio::awaitable<Json> get_cached_summary(std::string file_id);
    // The ready summary if there is one; otherwise, with summaries on and a provider named, the
    // wish for one is recorded in the cache, and the record says none can be had yet.
    boost::asio::awaitable<Json> ensure_summary(std::string file_id);

private:
    Json empty_record(const std::string& file_id) const;

    DatabaseService& db_;
    bool enabled_;
    std::string provider_;
};

}  // namespace vellorin::services
