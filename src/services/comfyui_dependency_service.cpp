#include "services/comfyui_dependency_service.h"

#include "common.h"
#include "platform/http/errors.h"
#include "platform/http_client/client.h"
#include "platform/json/json_bounded.h"
#include "platform/json/json_scan.h"
#include "platform/loop/loop.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "services/comfyui_http.h"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <set>

namespace vellorin::services {

namespace {

// A large installation's node list and the Manager's catalogue run to a few tens of megabytes.
constexpr std::size_t MAX_ANSWER_BYTES = 64 * 1024 * 1024;

std::string _text_of(const Json& obj, std::string_view key) {
    if (!obj.is_object()) {
        return {};
    }
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) {
        return {};
    }
    return std::string(text::trim(it->get_ref<const std::string&>()));
}

std::string_view _strip_trailing_separators(std::string_view s) {
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) {
        s.remove_suffix(1);
    }
    return s;
}

std::vector<std::string> _split_nonempty(std::string_view s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= s.size()) {
        const std::size_t end = std::min(s.find(sep, start), s.size());
        if (end > start) {
            parts.emplace_back(s.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

// The pack table of the Manager's list and the lookups the passes share.
class PackTable {
public:
    explicit PackTable(const Json& list) {
        if (list.is_object()) {
            if (const auto it = list.find("node_packs"); it != list.end() && it->is_object()) {
                packs_ = &*it;
            }
        }
    }

    const Json* pack(const std::string& key) const {
        if (!packs_ || key.empty()) {
            return nullptr;
        }
        const auto it = packs_->find(key);
        return it == packs_->end() ? nullptr : &*it;
    }

    // The plugin key a key (and, last, a title) leads to.
    std::optional<std::string> lookup(std::string_view raw_key, std::string_view fallback_title = {}) const {
        if (!packs_) {
            return std::nullopt;
        }
        const std::string key(text::trim(raw_key));
        if (pack(key)) {
            return key;
        }
        if (const auto slash = key.rfind('/'); slash != std::string::npos) {
            const std::string last(text::trim(std::string_view(key).substr(slash + 1)));
            if (pack(last)) {
                return last;
            }
        }
        const std::string_view stripped = _strip_trailing_separators(key);
        if (!stripped.empty()) {
            for (const auto& [pack_key, value] : packs_->items()) {
                if (_has_alias(pack_key, value, stripped)) {
                    return pack_key;
                }
            }
        }
        const std::string title(text::trim(fallback_title));
        if (pack(title)) {
            return title;
        }
        return std::nullopt;
    }

    const Json& packs() const {
        static const Json EMPTY = Json::object();
        return packs_ ? *packs_ : EMPTY;
    }

private:
    static bool _alias_equals(std::string_view alias, std::string_view key) {
        alias = _strip_trailing_separators(text::trim(alias));
        return !alias.empty() && alias == key;
    }

    static bool _has_alias(const std::string& pack_key, const Json& pack, std::string_view key) {
        if (_alias_equals(pack_key, key)) {
            return true;
        }
        for (const char* field : {"id", "repository", "reference"}) {
            if (_alias_equals(_text_of(pack, field), key)) {
                return true;
            }
        }
        if (pack.is_object()) {
            if (const auto files = pack.find("files"); files != pack.end() && files->is_array()) {
                for (const auto& f : *files) {
                    if (f.is_string() && _alias_equals(f.get_ref<const std::string&>(), key)) {
                        return true;
                    }
                }
            }
        }
        return false;
    }

    const Json* packs_ = nullptr;
};

// Candidates merged by plugin key as the passes add to them.
class CandidateSet {
public:
    explicit CandidateSet(const PackTable& table) : table_(table) {}

    void add(const std::string& plugin_key, const std::string& node_type) {
        auto [it, inserted] = by_key_.try_emplace(plugin_key);
        if (inserted) {
            it->second.plugin_key = plugin_key;
            it->second.source = "manager";
            const Json* pack = table_.pack(plugin_key);
            const Json empty = Json::object();
            const Json& p = pack ? *pack : empty;
            it->second.repository = _text_of(p, "repository");
            it->second.reference = _first_nonempty({_text_of(p, "reference"), _text_of(p, "url"), it->second.repository});
            it->second.title = _first_nonempty({_text_of(p, "title"), _text_of(p, "name"), plugin_key});
        }
        matched_[plugin_key].insert(node_type);
    }

    std::vector<WorkflowDependencyPluginCandidate> take() {
        std::vector<WorkflowDependencyPluginCandidate> out;
        for (auto& [key, c] : by_key_) {
            const auto& m = matched_[key];
            c.matched_nodes.assign(m.begin(), m.end());
            out.push_back(std::move(c));
        }
        sort_candidates(out);
        return out;
    }

private:
    static std::string _first_nonempty(std::initializer_list<std::string> values) {
        for (const auto& v : values) {
            if (!v.empty()) {
                return v;
            }
        }
        return {};
    }

    const PackTable& table_;
    std::map<std::string, WorkflowDependencyPluginCandidate> by_key_;
    std::map<std::string, std::set<std::string>> matched_;
};

// owner/name for a GitHub address, else the last part.
std::string _repository_id(std::string_view repository) {
    const auto parts = _split_nonempty(repository, '/');
    if (parts.empty()) {
        return {};
    }
    if (text::istarts_with(repository, "https://github.com/") && parts.size() >= 2) {
        return parts[parts.size() - 2] + "/" + parts.back();
    }
    const auto slash = repository.rfind('/');
    return std::string(slash == std::string_view::npos ? repository : repository.substr(slash + 1));
}

std::vector<std::string> _mapping_names(const Json& first) {
    std::vector<std::string> names;
    auto take = [&](const Json& v) {
        if (v.is_string()) {
            std::string n(text::trim(v.get_ref<const std::string&>()));
            if (!n.empty()) {
                names.push_back(std::move(n));
            }
        }
    };
    if (first.is_array() || first.is_object()) {
        for (const auto& v : first) {
            take(v);
        }
    }
    return names;
}

// Mapping pass: node type -> the packs the mappings say supply it, in mappings order.
std::map<std::string, std::vector<std::string>> _packs_by_mapping(const Json& mappings, const PackTable& table) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [key, value] : mappings.items()) {
        if (!value.is_array() || value.empty()) {
            continue;
        }
        const auto names = _mapping_names(value[0]);
        if (names.empty()) {
            continue;
        }
        const std::string title_aux = value.size() > 1 ? _text_of(value[1], "title_aux") : std::string();
        const auto plugin = table.lookup(key, title_aux);
        if (!plugin) {
            continue;
        }
        for (const auto& n : names) {
            auto& packs = out[n];
            if (std::find(packs.begin(), packs.end(), *plugin) == packs.end()) {
                packs.push_back(*plugin);
            }
        }
    }
    return out;
}

struct NodenamePattern {
    std::regex re;
    std::string file;
};

// Patterns come from the Manager, that is from anyone who published a pack: too long or invalid
// ones are left out.
std::vector<NodenamePattern> _nodename_patterns(const PackTable& table) {
    std::vector<NodenamePattern> out;
    for (const auto& [key, pack] : table.packs().items()) {
        const std::string pattern = _text_of(pack, "nodename_pattern");
        if (!pack.is_object() || !is_usable_nodename_pattern(pattern)) {
            continue;
        }
        const auto files = pack.find("files");
        if (files == pack.end() || !files->is_array() || files->empty() || !(*files)[0].is_string()) {
            continue;
        }
        std::string file((*files)[0].get_ref<const std::string&>());
        if (text::trim(file).empty()) {
            continue;
        }
        try {
            out.push_back({std::regex(pattern, std::regex::ECMAScript), std::move(file)});
        } catch (const std::regex_error&) {
        }
    }
    return out;
}

bool _search(const std::regex& re, const std::string& subject) {
    if (subject.size() > MAX_PATTERN_SUBJECT_CHARS) {
        return false;
    }
    try {
        return std::regex_search(subject, re);
    } catch (const std::regex_error&) {
        // error_complexity / error_stack: a pattern that backtracks without end matches nothing.
        return false;
    }
}

std::string _joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) {
        if (!out.empty()) {
            out += ',';
        }
        out += s;
    }
    return out;
}

Json _catalog_listing_entry(const Json& e) {
    const auto get = [&](const char* key, Json def) {
        const auto it = e.find(key);
        return it == e.end() || it->is_null() ? def : *it;
    };
    Json out = Json::object();
    out["match_key"] = get("match_key", "");
    out["sort_order"] = get("sort_order", 0);
    out["id"] = get("id", "");
    out["title"] = get("title", "");
    out["name"] = get("name", "");
    out["author"] = get("author", "");
    out["reference"] = get("reference", "");
    out["repository"] = get("repository", "");
    out["files"] = get("files", Json::array());
    out["install_type"] = get("install_type", "git-clone");
    out["manager_install_strategy"] = get("manager_install_strategy", "default");
    out["description"] = get("description", "");
    out["version"] = get("version", "unknown");
    out["active_version"] = get("active_version", "unknown");
    out["state"] = get("state", "not-installed");
    out["stars"] = get("stars", 0);
    out["last_update"] = get("last_update", "");
    out["trust"] = get("trust", false);
    out["brand_tag"] = get("brand_tag", "");
    out["provides_nodes"] = get("provides_nodes", Json::array());
    return out;
}

std::vector<const Json*> _catalog_order(const Json& catalog) {
    std::vector<const Json*> entries;
    for (const auto& e : catalog) {
        if (e.is_object()) {
            entries.push_back(&e);
        }
    }
    const auto order = [](const Json& e) {
        return e.contains("sort_order") && e["sort_order"].is_number() ? e["sort_order"].get<double>() : 0.0;
    };
    const auto tie = [](const Json& e) {
        for (const char* k : {"match_key", "id", "title"}) {
            if (std::string v = _text_of(e, k); !v.empty()) {
                return v;
            }
        }
        return std::string();
    };
    std::stable_sort(entries.begin(), entries.end(), [&](const Json* a, const Json* b) {
        const double oa = order(*a), ob = order(*b);
        return oa != ob ? oa < ob : tie(*a) < tie(*b);
    });
    return entries;
}

void _all_unresolved(CandidateResult& r, const std::vector<std::string>& missing) {
    r.candidates.clear();
    r.unresolved = missing;
    std::sort(r.unresolved.begin(), r.unresolved.end());
}

}  // namespace

bool is_usable_nodename_pattern(std::string_view pattern) {
    if (pattern.empty() || pattern.size() > MAX_NODENAME_PATTERN_CHARS) {
        return false;
    }
    // Per open group: whether it holds a repetition or an alternation.
    std::vector<bool> groups;
    bool closed_risky = false;  // the group that just closed held one
    int repetitions = 0;
    const auto mark = [&] {
        for (std::size_t i = 0; i < groups.size(); ++i) {
            groups[i] = true;
        }
    };
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        const bool after_group = closed_risky;
        closed_risky = false;
        if (c == '\\') {
            if (i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
                return false;
            }
            ++i;
        } else if (c == '[') {
            // A class is one character, whatever it holds.
            for (++i; i < pattern.size() && pattern[i] != ']'; ++i) {
                if (pattern[i] == '\\') {
                    ++i;
                }
            }
        } else if (c == '(') {
            groups.push_back(false);
            if (i + 1 < pattern.size() && pattern[i + 1] == '?') {
                ++i;  // (?: (?= (?! are group kinds, not repetitions
            }
        } else if (c == ')') {
            if (groups.empty()) {
                return false;
            }
            closed_risky = groups.back();
            groups.pop_back();
        } else if (c == '*' || c == '+' || c == '{') {
            if (after_group || ++repetitions > MAX_PATTERN_REPETITIONS) {
                return false;
            }
            mark();
        } else if (c == '|' || c == '?') {
            // An optional part repeated is as ambiguous as a repetition: (a?){n}a{n}.
            mark();
        }
    }
    try {
        std::regex re{std::string(pattern), std::regex::ECMAScript};
    } catch (const std::regex_error&) {
        return false;
    }
    return true;
}

Json WorkflowDependencyPluginCandidate::to_json() const {
    return Json{{"plugin_key", plugin_key}, {"title", title},         {"source", source},
                {"repository", repository}, {"reference", reference}, {"matched_nodes", matched_nodes}};
}

void sort_candidates(std::vector<WorkflowDependencyPluginCandidate>& candidates) {
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        if (a.plugin_key != b.plugin_key) {
            return a.plugin_key < b.plugin_key;
        }
        const std::string ta = text::ascii_lower(a.title), tb = text::ascii_lower(b.title);
        if (ta != tb) {
            return ta < tb;
        }
        return _joined(a.matched_nodes) < _joined(b.matched_nodes);
    });
}

CandidateResult manager_candidates(const Json& mappings, const Json& list, const std::vector<std::string>& missing_types,
                                   const std::vector<MissingNodeEntry>& missing_entries) {
    CandidateResult result;
    if (!mappings.is_object() || !list.is_object()) {
        _all_unresolved(result, missing_types);
        return result;
    }
    const PackTable table(list);
    CandidateSet found(table);
    std::set<std::string> unresolved;

    // Direct pass: the pack a node names in its own properties.
    std::map<std::string, std::string> remembered;
    for (const auto& e : missing_entries) {
        if (e.class_type.empty()) {
            continue;
        }
        if (!e.cnr_id.empty()) {
            if (const auto plugin = table.lookup(e.cnr_id)) {
                found.add(*plugin, e.class_type);
            } else {
                remembered[e.cnr_id] = e.class_type;
            }
        } else if (!e.aux_id.empty()) {
            remembered[e.aux_id] = e.class_type;
        } else {
            unresolved.insert(e.class_type);
        }
    }

    // Repository pass: the remembered ids against the packs' repository addresses.
    std::map<std::string, std::string> by_repository;
    for (const auto& [key, pack] : table.packs().items()) {
        const std::string repository(_strip_trailing_separators(_text_of(pack, "repository")));
        if (!repository.empty()) {
            by_repository[_repository_id(repository)] = key;
        }
    }
    for (const auto& [id, node_type] : remembered) {
        if (const auto it = by_repository.find(id); it != by_repository.end()) {
            found.add(it->second, node_type);
        } else {
            unresolved.insert(node_type);
        }
    }

    // Mapping pass.
    const auto mapped = _packs_by_mapping(mappings, table);
    std::set<std::string> still;
    for (const auto& node_type : unresolved) {
        if (const auto it = mapped.find(node_type); it != mapped.end()) {
            for (const auto& plugin : it->second) {
                found.add(plugin, node_type);
            }
        } else {
            still.insert(node_type);
        }
    }

    // Pattern pass.
    const auto patterns = _nodename_patterns(table);
    for (const auto& node_type : still) {
        bool matched = false;
        for (const auto& p : patterns) {
            if (!_search(p.re, node_type)) {
                continue;
            }
            if (const auto plugin = table.lookup(p.file)) {
                found.add(*plugin, node_type);
                matched = true;
            }
        }
        if (!matched) {
            result.unresolved.push_back(node_type);
        }
    }
    result.candidates = found.take();
    return result;
}

CandidateResult maintained_candidates(const Json& catalog, const std::vector<std::string>& unresolved) {
    CandidateResult result;
    std::set<std::string> left(unresolved.begin(), unresolved.end());
    for (const Json* entry : _catalog_order(catalog)) {
        std::vector<std::string> matched;
        if (const auto it = entry->find("provides_nodes"); it != entry->end() && it->is_array()) {
            for (const auto& n : *it) {
                if (n.is_string() && left.contains(n.get<std::string>())) {
                    matched.push_back(n.get<std::string>());
                }
            }
        }
        if (matched.empty()) {
            continue;
        }
        std::sort(matched.begin(), matched.end());
        matched.erase(std::unique(matched.begin(), matched.end()), matched.end());
        for (const auto& n : matched) {
            left.erase(n);
        }
        WorkflowDependencyPluginCandidate c;
        for (const char* k : {"match_key", "id", "title"}) {
            if (c.plugin_key = _text_of(*entry, k); !c.plugin_key.empty()) {
                break;
            }
        }
        c.title = _text_of(*entry, "title");
        c.source = "maintained";
        c.repository = _text_of(*entry, "repository");
        c.reference = _text_of(*entry, "reference");
        c.matched_nodes = std::move(matched);
        result.candidates.push_back(std::move(c));
    }
    sort_candidates(result.candidates);
    result.unresolved.assign(left.begin(), left.end());
    return result;
}

Json maintained_comfyui_plugin_catalog(const std::string& repository) {
    return Json::array({Json{
        {"match_key", "comfy-ui-ostrel-model-manager"},
        {"sort_order", 10},
        {"id", "comfy-ui-ostrel-model-manager"},
        {"title", "ComfyUI-OstrelModelManager"},
        {"name", "comfy-ui-ostrel-model-manager"},
        {"author", "Ostrel"},
        {"repository", repository},
        {"reference", repository},
        {"files", Json::array({repository})},
        {"install_type", "git-clone"},
        {"manager_install_strategy", "unknown"},
        {"version", "nightly"},
        {"active_version", "nightly"},
        {"state", "not-installed"},
        {"description", "由 Ostrel 研发的一款 ComfyUI 插件，专门给 Electron、Web 控制台、远程运维面板提供统一的模型管理能力。"},
        {"stars", 99999},
        {"last_update", "2026-03-14 20:30:00"},
        {"trust", true},
        {"brand_tag", "Ostrel"},
        {"provides_nodes", Json::array()},
    }});
}

Json list_maintained_comfyui_plugins(const Json& catalog) {
    Json plugins = Json::array();
    for (const Json* e : _catalog_order(catalog)) {
        plugins.push_back(_catalog_listing_entry(*e));
    }
    return Json{{"plugins", std::move(plugins)}};
}

ComfyuiDependencyService::ComfyuiDependencyService(std::string repository, boost::asio::thread_pool& pool)
    : catalog_(maintained_comfyui_plugin_catalog(repository)), pool_(pool) {}

std::string ComfyuiDependencyService::repository_from_env() {
    const auto v = env_value("VELLORIN_MAINTAINED_PLUGIN_REPOSITORY");
    if (v && !text::trim(*v).empty()) {
        return std::string(text::trim(*v));
    }
    return std::string(DEFAULT_MAINTAINED_PLUGIN_REPOSITORY);
}

namespace {

// The body of a GET, or nullopt for a 404 (the Manager is not installed). Throws on a failure.
boost::asio::awaitable<std::optional<std::string>> _get_body(http_client::Client& client, std::string url) {
    http_client::Request req;
    req.url = std::move(url);
    auto res = co_await client.send(std::move(req));
    if (res.status == 404) {
        co_return std::nullopt;
    }
    if (res.status < 200 || res.status > 299) {
        throw UpstreamStatusError("status " + std::to_string(res.status) + " from " + res.url);
    }
    co_return std::move(res.body);
}

// The keys of the node list, read without building the document of every node's definitions.
std::set<std::string> _supported_node_types(const std::string& body) {
    if (!json_scan::is_valid(body)) {
        json_bounded::parse(body);  // throws the parser's own report
    }
    const auto members = json_scan::object_members(body);
    if (!members) {
        throw std::runtime_error("ComfyUI /api/object_info did not return a JSON object");
    }
    std::set<std::string> out;
    for (const auto& m : *members) {
        if (std::string k(text::trim(Json::parse(m.key).get<std::string>())); !k.empty()) {
            out.insert(std::move(k));
        }
    }
    return out;
}

}  // namespace

boost::asio::awaitable<CandidateResult> ComfyuiDependencyService::fetch_manager_candidates(std::string base, std::string mode,
                                                                                           std::vector<std::string> missing_types,
                                                                                           std::vector<MissingNodeEntry> entries) {
    CandidateResult none;
    _all_unresolved(none, missing_types);
    try {
        auto settings = comfyui_proxy_client_settings(true);
        settings.max_body_bytes = MAX_ANSWER_BYTES;
        http_client::Client client(settings);
        const std::string m = encode_query_value(mode);
        auto mappings = co_await _get_body(client, join_comfyui_url(base, "/api/customnode/getmappings") + "?mode=" + m);
        if (!mappings) {
            co_return none;
        }
        auto list = co_await _get_body(client, join_comfyui_url(base, "/api/customnode/getlist") + "?mode=" + m + "&skip_update=true");
        if (!list) {
            co_return none;
        }
        co_return co_await loop::run_blocking(pool_, [mappings = std::move(*mappings), list = std::move(*list),
                                                      missing_types = std::move(missing_types), entries = std::move(entries)] {
            return manager_candidates(json_bounded::parse(mappings), json_bounded::parse(list), missing_types, entries);
        });
    } catch (const boost::system::system_error&) {
        throw;  // a cancellation ends the request
    } catch (const std::exception& e) {
        log::error(std::string("⚠️ ComfyUI-Manager lookup failed: ") + e.what());
        co_return none;
    }
}

boost::asio::awaitable<Json> ComfyuiDependencyService::analyze_workflow_dependencies(std::string api_url, Json api_json, std::string mode) {
    const std::string base(text::trim(api_url));
    if (base.empty()) {
        throw http::BadRequest("API URL is required");
    }
    if (!api_json.is_object() || api_json.empty()) {
        throw http::BadRequest("API JSON is required");
    }
    mode = std::string(text::trim(mode));
    if (mode.empty()) {
        mode = "cache";
    }

    std::set<std::string> all;
    for (const auto& [id, node] : api_json.items()) {
        if (std::string t = _text_of(node, "class_type"); !t.empty()) {
            all.insert(std::move(t));
        }
    }

    std::set<std::string> supported;
    try {
        auto settings = comfyui_proxy_client_settings(true);
        settings.max_body_bytes = MAX_ANSWER_BYTES;
        http_client::Client client(settings);
        http_client::Request req;
        req.url = join_comfyui_url(base, "/api/object_info");
        auto res = co_await client.send(std::move(req));
        if (res.status < 200 || res.status > 299) {
            throw UpstreamStatusError("ComfyUI /api/object_info answered status " + std::to_string(res.status));
        }
        supported = co_await loop::run_blocking(pool_, [body = std::move(res.body)] { return _supported_node_types(body); });
    } catch (const boost::system::system_error&) {
        throw;
    } catch (const std::exception& e) {
        throw http::UpstreamError("Failed to analyze ComfyUI workflow dependencies: " + failure_kind_name(e) + ": " +
                                  json_bounded::redact_parse_error(e.what()));
    }

    std::vector<MissingNodeEntry> entries;
    for (const auto& [id, node] : api_json.items()) {
        std::string t = _text_of(node, "class_type");
        if (t.empty() || supported.contains(t)) {
            continue;
        }
        const Json props = node.contains("properties") ? node["properties"] : Json::object();
        entries.push_back({std::move(t), _text_of(props, "cnr_id"), _text_of(props, "aux_id")});
    }
    std::vector<std::string> supported_nodes, missing_nodes;
    for (const auto& t : all) {
        (supported.contains(t) ? supported_nodes : missing_nodes).push_back(t);
    }
    Json out{{"all_nodes", Json(std::vector<std::string>(all.begin(), all.end()))},
             {"supported_nodes", supported_nodes},
             {"missing_nodes", missing_nodes},
             {"official_candidates", Json::array()},
             {"maintained_candidates", Json::array()},
             {"unresolved_nodes", Json::array()}};
    if (missing_nodes.empty()) {
        co_return out;
    }
    const CandidateResult manager = co_await fetch_manager_candidates(base, mode, missing_nodes, std::move(entries));
    const CandidateResult maintained = maintained_candidates(catalog_, manager.unresolved);
    for (const auto& c : manager.candidates) {
        out["official_candidates"].push_back(c.to_json());
    }
    for (const auto& c : maintained.candidates) {
        out["maintained_candidates"].push_back(c.to_json());
    }
    out["unresolved_nodes"] = maintained.unresolved;
    co_return out;
}

}  // namespace vellorin::services
