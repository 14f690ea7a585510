#pragma once
// Read access to the knowledge entries the user enabled, each reduced to its public fields.

#include <nlohmann/json.hpp>

namespace vellorin::services {

class SettingsService;

// The entries of `enabled_knowledge_data` in stored order, each with exactly the fields id, name,
// description, content, cover, is_public, created_at, updated_at (defaults for missing ones).
nlohmann::ordered_json list_user_enabled_knowledge(SettingsService& settings);

class KnowledgeService {
public:
    explicit KnowledgeService(SettingsService& settings) : settings_(settings) {}
    nlohmann::ordered_json list_user_enabled_knowledge() { return services::list_user_enabled_knowledge(settings_); }

private:
    SettingsService& settings_;
};

}  // namespace vellorin::services
