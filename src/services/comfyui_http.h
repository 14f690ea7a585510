#pragma once
// What the dependency analysis and the ComfyUI proxy share about talking to a ComfyUI server the
// UI names: the client settings of COMFYUI_PROXY_TIMEOUT, joining a base with a path, and the
// kind name a failure is reported under.

#include "platform/http_client/types.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vellorin::services {

// Connect 10 s, reading and writing unlimited: a Manager install or a node listing of a large
// installation may take minutes. The pool wait has no counterpart here, since every client is made
// for one transfer and never queues.
http_client::ClientSettings comfyui_proxy_client_settings(bool follow_redirects);

// `base` without trailing "/" + "/" + `path` without leading "/".
std::string join_comfyui_url(std::string_view base, std::string_view path);

// Percent-encoding of one query value (RFC 3986 unreserved characters kept).
std::string encode_query_value(std::string_view value);

// An answer whose status the caller cannot use; its kind name is "HTTPStatusError".
struct UpstreamStatusError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The failure's kind as the answers name it ("ConnectError", "ReadTimeout", "JSONDecodeError",
// ...), for "{kind}: {text}" texts.
std::string failure_kind_name(const std::exception& e);

}  // namespace vellorin::services
