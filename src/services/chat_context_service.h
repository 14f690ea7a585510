#pragma once
// The conversation as the model gets it: only the most recent user turns, pixels only in the
// latest user message (loaded again from the files its image references name), and earlier user
// messages reduced to text with any cached image summaries. Loop thread; files are read on the
// pool.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellorin::services {

using Json = nlohmann::ordered_json;

class SettingsService;

// A file id -> its summary record (as ImageContextService returns); may throw, which counts as a
// record with status "failed".
using SummaryLookup = std::function<boost::asio::awaitable<Json>(std::string file_id)>;
// A file id -> its data URL, or nullopt when it cannot be had; a throw fails the whole build.
using FileLoader = std::function<boost::asio::awaitable<std::optional<std::string>>(std::string file_id)>;

struct ModelContext {
    Json messages;  // the list for the model
    // {"selected_user_turns", "selected_message_count", "injected_images", "summary_status_counts"}
    Json debug;
};

// Throws std::invalid_argument when `messages` is not a list or a reference's width or height is
// not a whole number, and whatever the loader throws; the caller then keeps the messages as they
// came.
boost::asio::awaitable<ModelContext> build_model_context(Json messages, int max_user_turns = 5, SummaryLookup lookup = {},
                                                         FileLoader loader = {});

// The messages of the last max(1, limit) user turns, in order (anything before the first user
// message is dropped); every message when there is no user message at all.
Json select_recent_user_turns(const Json& messages, int limit);
// Each turn is a list: a user message and everything up to the next one.
std::vector<Json> split_messages_into_user_turns(const Json& messages);

// The largest file load_file_as_data_url encodes; a data URL is a third larger again and the
// request that carries it must still be one a model service accepts.
inline constexpr std::size_t MAX_DATA_URL_FILE_BYTES = 32 * 1024 * 1024;

// "data:{mime};base64,{data}" for the stored file named `file_id` (a plain file id only), read on
// `pool`; nullopt when it is not a plain name, is not found, is not a regular file, is larger
// than `max_bytes` or cannot be read.
boost::asio::awaitable<std::optional<std::string>> load_file_as_data_url(SettingsService& settings, boost::asio::thread_pool& pool,
                                                                         std::string file_id,
                                                                         std::size_t max_bytes = MAX_DATA_URL_FILE_BYTES);

}  // namespace vellorin::services
