#pragma once
// The built-in ComfyUI workflows: the seed file shipped with the server, written into the
// workflow table at start-up and on request, and the set of their names (read-only through the
// endpoints).

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace vellorin::services {

class DatabaseService;

// Trimmed, every space replaced by "_"; null gives "".
std::string normalize_workflow_name(const nlohmann::ordered_json& name);

class SeedService {
public:
    // `seed_file` is "{resource dir}/seed/default_comfy_workflows.json".
    SeedService(DatabaseService& db, std::filesystem::path seed_file);

    // Read once and cached; any reading problem gives (and caches) the empty set.
    const std::set<std::string>& get_default_comfy_workflow_names();
    void clear_default_comfy_workflow_names_cache();
    bool is_builtin(const std::string& stored_name);

    // The upsert by name; the result object of the seeding (ok, seeded, updated, skipped,
    // seed_path, or reason / error). Store failures propagate.
    boost::asio::awaitable<nlohmann::ordered_json> seed_default_comfy_workflows();

    const std::filesystem::path& seed_file() const { return seed_file_; }

private:
    DatabaseService& db_;
    std::filesystem::path seed_file_;
    std::optional<std::set<std::string>> names_;
};

}  // namespace vellorin::services
