#pragma once
// The guard in front of saving the provider configuration: every text model that is new, or whose
// provider got a new address or key, must pass a live test first.

#include "services/provider_probe.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>

namespace vellorin::services {

// The text models of a provider section: non-empty names whose entry is not an object or whose
// trimmed type is empty, missing or "text", in map order.
std::vector<std::string> collect_text_models_for_save(const nlohmann::ordered_json& section);

// Tests what `posted` adds or re-points against `current`. Returns the refusal object for the
// first model that does not pass ("unverified" refuses too), or nullopt when the save may go on.
boost::asio::awaitable<std::optional<nlohmann::ordered_json>> validate_config_before_save(nlohmann::ordered_json posted,
                                                                                          nlohmann::ordered_json current,
                                                                                          ProbeTimeouts timeouts = {});

}  // namespace vellorin::services
