#include "services/seed_service.h"

#include "platform/json/json_bounded.h"
#include "platform/text/text.h"
#include "services/db_service.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace vellorin::services {

namespace {

using Json = nlohmann::ordered_json;

// The seed file is ours and small; a larger file is a broken installation, not a reason to hold
// whatever it holds in memory.
constexpr std::uintmax_t MAX_SEED_FILE_BYTES = 16 * 1024 * 1024;

// Throws std::runtime_error with the reading problem; the caller decides what it means.
Json _read_seed_file(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        throw std::runtime_error(ec.message());
    }
    if (size > MAX_SEED_FILE_BYTES) {
        throw std::runtime_error("seed file is larger than " + std::to_string(MAX_SEED_FILE_BYTES) + " bytes");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path.string());
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) {
        throw std::runtime_error("cannot read " + path.string());
    }
    // nlohmann's parser refuses invalid UTF-8 inside strings, which is the UTF-8 reading asked for.
    return json_bounded::parse(buf.str());
}

bool _has_name(const Json& entry) {
    const auto it = entry.find("name");
    return it != entry.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

bool _present(const Json& entry, const char* key) {
    const auto it = entry.find(key);
    return it != entry.end() && !it->is_null();
}

// Seeded values keep their non-ASCII characters; the endpoints' escaping is theirs.
std::string _seed_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::optional<std::string> _seed_optional_object(const Json& entry, const char* key) {
    if (!_present(entry, key)) {
        return std::nullopt;
    }
    return _seed_text(entry.at(key));
}

DatabaseService::WorkflowFields _seed_fields(const Json& entry, std::string name) {
    DatabaseService::WorkflowFields f;
    f.name = std::move(name);
    f.api_json = _seed_text(entry.at("api_json"));
    const auto desc = entry.find("description");
    f.description = desc != entry.end() && desc->is_string() ? desc->get<std::string>() : std::string();
    f.inputs = _seed_text(entry.at("inputs"));
    const auto outputs = entry.find("outputs");
    f.outputs = _seed_text(outputs != entry.end() ? *outputs : Json(nullptr));
    f.ui_schema = _seed_optional_object(entry, "ui_schema");
    f.list_meta = _seed_optional_object(entry, "list_meta");
    return f;
}

}  // namespace

std::string normalize_workflow_name(const Json& name) {
    std::string text;
    if (name.is_string()) {
        text = name.get<std::string>();
    } else if (!name.is_null()) {
        text = name.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    std::string out(text::trim(text));
    for (char& c : out) {
        if (c == ' ') {
            c = '_';
        }
    }
    return out;
}

SeedService::SeedService(DatabaseService& db, std::filesystem::path seed_file) : db_(db), seed_file_(std::move(seed_file)) {}

const std::set<std::string>& SeedService::get_default_comfy_workflow_names() {
    if (names_) {
        return *names_;
    }
    std::set<std::string> names;
    try {
        const Json doc = _read_seed_file(seed_file_);
        if (doc.is_array()) {
            for (const auto& entry : doc) {
                if (entry.is_object() && _has_name(entry)) {
                    names.insert(normalize_workflow_name(entry.at("name")));
                }
            }
        }
    } catch (const std::exception&) {
        // Any reading problem means no built-ins: nothing is read-only then, and nothing is lost.
        names.clear();
    }
    names_ = std::move(names);
    return *names_;
}

void SeedService::clear_default_comfy_workflow_names_cache() { names_.reset(); }

bool SeedService::is_builtin(const std::string& stored_name) {
    return !stored_name.empty() && get_default_comfy_workflow_names().contains(stored_name);
}

boost::asio::awaitable<Json> SeedService::seed_default_comfy_workflows() {
    std::error_code ec;
    if (!std::filesystem::exists(seed_file_, ec)) {
        co_return Json{{"ok", true}, {"seeded", 0}, {"skipped", 0}, {"reason", "seed_file_missing"}};
    }
    Json doc;
    try {
        doc = _read_seed_file(seed_file_);
    } catch (const std::exception& e) {
        co_return Json{{"ok", false},
                       {"seeded", 0},
                       {"skipped", 0},
                       {"error", std::string("failed_to_read_seed_file: ") + json_bounded::redact_parse_error(e.what())}};
    }
    if (!doc.is_array()) {
        co_return Json{{"ok", false}, {"seeded", 0}, {"skipped", 0}, {"error", "seed_file_invalid_format"}};
    }
    int seeded = 0;
    int updated = 0;
    for (const auto& entry : doc) {
        if (!entry.is_object() || !_has_name(entry) || !_present(entry, "api_json") || !_present(entry, "inputs")) {
            continue;
        }
        std::string name = normalize_workflow_name(entry.at("name"));
        const auto existing = co_await db_.get_comfy_workflow_id_by_name(name);
        auto fields = _seed_fields(entry, std::move(name));
        if (existing) {
            co_await db_.update_comfy_workflow(*existing, std::move(fields));
            ++updated;
        } else {
            co_await db_.create_comfy_workflow(std::move(fields));
            ++seeded;
        }
    }
    std::filesystem::path abs = std::filesystem::absolute(seed_file_, ec);
    co_return Json{{"ok", true},
                   {"seeded", seeded},
                   {"updated", updated},
                   {"skipped", 0},
                   {"seed_path", (ec ? seed_file_ : abs).lexically_normal().string()}};
}

}  // namespace vellorin::services
