#include "services/knowledge_service.h"

#include "services/settings_service.h"

namespace vellorin::services {

nlohmann::ordered_json list_user_enabled_knowledge(SettingsService& settings) {
    using Json = nlohmann::ordered_json;
    static const std::pair<const char*, Json> FIELDS[] = {
        {"id", ""},    {"name", ""},         {"description", ""}, {"content", ""},
        {"cover", ""}, {"is_public", false}, {"created_at", ""},  {"updated_at", ""},
    };
    Json out = Json::array();
    const Json entries = settings.get_enabled_knowledge_data_sync();
    if (!entries.is_array()) {
        return out;
    }
    for (const auto& entry : entries) {
        if (!entry.is_object()) {
            continue;
        }
        Json reduced = Json::object();
        for (const auto& [name, fallback] : FIELDS) {
            const auto it = entry.find(name);
            reduced[name] = it != entry.end() ? *it : fallback;
        }
        out.push_back(std::move(reduced));
    }
    return out;
}

}  // namespace vellorin::services
