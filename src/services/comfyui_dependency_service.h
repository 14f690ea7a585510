#pragma once
// Which node types of a workflow a ComfyUI server lacks, and which custom-node packs would supply
// them: ComfyUI-Manager's catalogue in three passes of decreasing precision, then the maintained
// catalogue held here. The passes are pure functions over parsed answers; the service only fetches.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace vellorin::services {

using Json = nlohmann::ordered_json;

// The maintained plugin's repository when VELLORIN_MAINTAINED_PLUGIN_REPOSITORY is unset or empty.
inline constexpr std::string_view DEFAULT_MAINTAINED_PLUGIN_REPOSITORY = "https://github.com/ostrel/comfy-ui-ostrel-model-manager";
// Manager patterns longer than this are left out, and node-type names longer than this are not
// searched: std::regex recurses per character and a long subject can exhaust the stack. Node
// types are short names; the longest in a large installation stays well under 100 characters.
inline constexpr std::size_t MAX_NODENAME_PATTERN_CHARS = 512;
inline constexpr std::size_t MAX_PATTERN_SUBJECT_CHARS = 128;
// Every repetition multiplies the backtracking a search may do by the subject's length (and the
// search itself tries every start), so a pattern may repeat at most this often.
inline constexpr int MAX_PATTERN_REPETITIONS = 2;

// Whether a Manager `nodename_pattern` is searched at all: short enough, a valid ECMAScript
// expression, no back-references, at most MAX_PATTERN_REPETITIONS repetitions, and no repeated
// group that itself repeats or alternates (the shapes whose backtracking grows exponentially with
// the subject). std::regex has no step limit of its own, so these bounds are what keeps one
// hostile catalogue entry from stalling the analysis.
bool is_usable_nodename_pattern(std::string_view pattern);

struct WorkflowDependencyPluginCandidate {
    std::string plugin_key;
    std::string title;
    std::string source;  // "manager" or "maintained"
    std::string repository;
    std::string reference;
    std::vector<std::string> matched_nodes;  // sorted
    Json to_json() const;
};

// A node of the workflow whose type the server lacks, with the pack hints of its `properties`.
struct MissingNodeEntry {
    std::string class_type;
    std::string cnr_id;
    std::string aux_id;
};

struct CandidateResult {
    std::vector<WorkflowDependencyPluginCandidate> candidates;  // in candidate order
    std::vector<std::string> unresolved;                        // sorted
};

// MAINTAINED_COMFYUI_PLUGIN_CATALOG with `repository` as the plugin's address.
Json maintained_comfyui_plugin_catalog(const std::string& repository);
// The entries in catalogue order, each in the listing form with its defaults filled in.
Json list_maintained_comfyui_plugins(const Json& catalog);

// The Manager passes over the bodies of getmappings and getlist. Bodies that are not objects give
// no candidates and leave every missing type unresolved.
CandidateResult manager_candidates(const Json& mappings, const Json& list, const std::vector<std::string>& missing_types,
                                   const std::vector<MissingNodeEntry>& missing_entries);
CandidateResult maintained_candidates(const Json& catalog, const std::vector<std::string>& unresolved);

// Candidate order: plugin key, lower-cased title, matched node types joined by ",".
void sort_candidates(std::vector<WorkflowDependencyPluginCandidate>& candidates);

class ComfyuiDependencyService {
public:
    // `repository`: the maintained plugin's address (from the environment in App). The answers of
    // a large installation run to megabytes, so they are parsed and searched on `pool`.
    ComfyuiDependencyService(std::string repository, boost::asio::thread_pool& pool);
    static std::string repository_from_env();

    const Json& catalog() const { return catalog_; }

    // The analysis answer; throws http::BadRequest for an empty address or workflow and
    // http::UpstreamError (502) when the server's node list cannot be had.
    boost::asio::awaitable<Json> analyze_workflow_dependencies(std::string api_url, Json api_json, std::string mode);

private:
    boost::asio::awaitable<CandidateResult> fetch_manager_candidates(std::string base, std::string mode,
                                                                     std::vector<std::string> missing_types,
                                                                     std::vector<MissingNodeEntry> entries);

    Json catalog_;
    boost::asio::thread_pool& pool_;
};

}  // namespace vellorin::services
