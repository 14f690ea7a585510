#pragma once
// The one-click generation feature is not provided here: a request is recorded like a chat turn
// and answered, as the assistant, with a fixed notice pointing to the normal chat.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace vellorin::services {

class DatabaseService;
class StreamService;
class WebsocketService;

class MagicService {
public:
    MagicService(DatabaseService& db, StreamService& streams, WebsocketService& websocket)
        : db_(db), streams_(streams), websocket_(websocket) {}

    // {"status": "done"} after the notice was stored and sent, also when the task was cancelled.
    boost::asio::awaitable<nlohmann::ordered_json> handle_magic(nlohmann::ordered_json body);

    static nlohmann::ordered_json notice_message();

private:
    DatabaseService& db_;
    StreamService& streams_;
    WebsocketService& websocket_;
};

}  // namespace vellorin::services
