#include "services/comfyui_dependency_service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace vellorin::services {
namespace {

Json _fixture(const char* name) {
    std::ifstream in(std::filesystem::path(VELLORIN_SOURCE_DIR) / "tests" / "fixtures" / "comfyui_manager" / name);
    return Json::parse(in);
}

const Json MAPPINGS = _fixture("getmappings.json");
const Json LIST = _fixture("getlist.json");

using Matches = std::vector<std::pair<std::string, std::vector<std::string>>>;  // plugin key -> matched, in answer order

struct ManagerCase {
    const char* what;
    std::vector<MissingNodeEntry> entries;
    Matches want;
    std::vector<std::string> unresolved;
};

const ManagerCase MANAGER_CASES[] = {
    {"a cnr_id naming a pack wins over the mappings, which name two other packs",
     {{"SharedNode", "kiln", ""}},
     {{"kiln", {"SharedNode"}}},
     {}},
    {"one node type in two packs of the mappings",
     {{"SharedNode", "", ""}},
     {{"ember-nodes", {"SharedNode"}}, {"lumen-tools", {"SharedNode"}}},
     {}},
    {"a cnr_id found through a pack's alias (its repository, trailing slash ignored)",
     {{"Whatever", "https://github.com/lumenlab/ComfyUI-Lumen-Tools/", ""}},
     {{"lumen-tools", {"Whatever"}}},
     {}},
    {"an aux_id as GitHub owner/name", {{"Whatever", "", "emberworks/comfyui-ember"}}, {{"ember-nodes", {"Whatever"}}}, {}},
    {"an aux_id as the last part of another host's address", {{"Whatever", "", "kiln-suite"}}, {{"kiln", {"Whatever"}}}, {}},
    {"an unknown cnr_id falls through to the mappings", {{"LumenBlur", "gone", ""}}, {{"lumen-tools", {"LumenBlur"}}}, {}},
    {"mapping names given as an object's values, pack found by title_aux", {{"KilnCool", "", ""}}, {{"kiln", {"KilnCool"}}}, {}},
    {"patterns are searched, not fully matched; an invalid one is left out",
     {{"Glow Ember", "", ""}, {"PfxThing", "", ""}, {"(unclosed", "", ""}},
     {{"ember-nodes", {"Glow Ember"}}, {"prefix-pack", {"PfxThing"}}},
     {"(unclosed"}},
    {"a mapping entry whose key and title lead to no pack is skipped", {{"GhostNode", "", ""}}, {}, {"GhostNode"}},
    {"candidates merged by pack and sorted, matched types sorted",
     {{"SharedNode", "", ""}, {"LumenSharpen", "", ""}, {"EmberGlow", "", "emberworks/comfyui-ember"}, {"KilnFire", "", ""}},
     {{"ember-nodes", {"EmberGlow", "SharedNode"}}, {"kiln", {"KilnFire"}}, {"lumen-tools", {"LumenSharpen", "SharedNode"}}},
     {}},
};

std::vector<std::string> _types(const std::vector<MissingNodeEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        out.push_back(e.class_type);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ManagerCandidates, ThreePassesFromManagerFixtures) {
    for (const auto& c : MANAGER_CASES) {
        SCOPED_TRACE(c.what);
        const CandidateResult r = manager_candidates(MAPPINGS, LIST, _types(c.entries), c.entries);
        Matches got;
        for (const auto& cand : r.candidates) {
            EXPECT_EQ(cand.source, "manager");
            got.emplace_back(cand.plugin_key, cand.matched_nodes);
        }
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(r.unresolved, c.unresolved);
    }
}

TEST(ManagerCandidates, CandidateFieldsComeFromThePackWithFallbacks) {
    const std::vector<MissingNodeEntry> entries = {{"KilnFire", "", ""}, {"EmberGlow", "", ""}};
    const CandidateResult r = manager_candidates(MAPPINGS, LIST, _types(entries), entries);
    ASSERT_EQ(r.candidates.size(), 2u);
    // No reference: the url; a pack's repository is trimmed only.
    EXPECT_EQ(r.candidates[0].to_json().dump(), Json({{"plugin_key", "ember-nodes"},
                                                      {"title", "Ember Nodes"},
                                                      {"source", "manager"},
                                                      {"repository", "https://github.com/emberworks/comfyui-ember/"},
                                                      {"reference", "https://emberworks.example.org"},
                                                      {"matched_nodes", {"EmberGlow"}}})
                                                    .dump());
    // An empty title gives way to the name.
    EXPECT_EQ(r.candidates[1].title, "Kiln Suite");
    EXPECT_EQ(r.candidates[1].reference, "https://kiln.example.org");
}

TEST(ManagerCandidates, BodiesThatAreNotObjectsGiveNoCandidates) {
    const std::vector<MissingNodeEntry> entries = {{"SharedNode", "kiln", ""}, {"Alpha", "", ""}};
    for (const auto& [mappings, list] : {std::pair{Json::array(), LIST}, std::pair{MAPPINGS, Json("text")}}) {
        const CandidateResult r = manager_candidates(mappings, list, {"SharedNode", "Alpha"}, entries);
        EXPECT_TRUE(r.candidates.empty());
        EXPECT_EQ(r.unresolved, (std::vector<std::string>{"Alpha", "SharedNode"}));
    }
    // A list body without a pack table: every lookup fails.
    const CandidateResult r = manager_candidates(MAPPINGS, Json{{"node_packs", "none"}}, {"Alpha", "SharedNode"}, entries);
    EXPECT_TRUE(r.candidates.empty());
    EXPECT_EQ(r.unresolved, (std::vector<std::string>{"Alpha", "SharedNode"}));
}

TEST(NodenamePattern, RefusesWhatCannotBeSearchedSafely) {
    const struct {
        std::string pattern;
        bool usable;
    } cases[] = {
        {" Ember$", true},
        {"^.+ \\(mtb\\)$", true},
        {"(?:ab)+c", true},        // a repeated group without inner repetition
        {"[(*+]x", true},          // quantifier characters inside a class
        {"(a*)*b", false},         // nested repetition
        {"(a|aa)+$", false},       // repeated alternation
        {"((ab)+)?x", true},       // optional, not repeated
        {"(x)\\1", false},         // back-reference
        {"^.+_.+$", true},         // two repetitions
        {"a*a*a*b", false},        // three: polynomial in the subject's length, to a high power
        {"(a?){30}a{30}", false},  // a repeated optional part
        {"(unclosed", false},
        {"", false},
        {std::string(MAX_NODENAME_PATTERN_CHARS + 1, 'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 40));
        EXPECT_EQ(is_usable_nodename_pattern(c.pattern), c.usable);
    }
}

TEST(ManagerCandidates, OverlongNodeTypeIsNotSearched) {
    const std::string long_type = std::string(MAX_PATTERN_SUBJECT_CHARS, 'x') + " Ember";
    const std::vector<MissingNodeEntry> entries = {{long_type, "", ""}};
    const CandidateResult r = manager_candidates(MAPPINGS, LIST, {long_type}, entries);
    EXPECT_TRUE(r.candidates.empty());
    EXPECT_EQ(r.unresolved, std::vector<std::string>{long_type});
}

TEST(MaintainedCatalog, ListingAndMatchingInCatalogueOrder) {
    const Json listing = list_maintained_comfyui_plugins(maintained_comfyui_plugin_catalog("https://example.org/mm.git"));
    ASSERT_EQ(listing["plugins"].size(), 1u);
    const Json& entry = listing["plugins"][0];
    EXPECT_EQ(entry["manager_install_strategy"], "unknown");  // the catalogue's value, not the listing default
    EXPECT_EQ(entry["files"], Json::array({"https://example.org/mm.git"}));
    std::vector<std::string> keys;
    for (const auto& [k, v] : entry.items()) {
        keys.push_back(k);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"match_key",
                                              "sort_order",
                                              "id",
                                              "title",
                                              "name",
                                              "author",
                                              "reference",
                                              "repository",
                                              "files",
                                              "install_type",
                                              "manager_install_strategy",
                                              "description",
                                              "version",
                                              "active_version",
                                              "state",
                                              "stars",
                                              "last_update",
                                              "trust",
                                              "brand_tag",
                                              "provides_nodes"}));

    // The shipped entry provides nothing, so a node type stays unresolved.
    const CandidateResult none = maintained_candidates(maintained_comfyui_plugin_catalog("x"), {"Orphan"});
    EXPECT_TRUE(none.candidates.empty());
    EXPECT_EQ(none.unresolved, std::vector<std::string>{"Orphan"});

    // With entries that do provide types: the first in catalogue order takes a type.
    const Json catalog = Json::parse(R"([
      {"match_key": "late", "sort_order": 20, "title": "Late", "provides_nodes": ["A", "B"]},
      {"id": "early", "sort_order": 5, "title": "Early", "provides_nodes": ["B", "Z"]},
      {"title": "Zero", "provides_nodes": ["C"]}
    ])");
    const CandidateResult r = maintained_candidates(catalog, {"A", "B", "C", "D"});
    Matches got;
    for (const auto& c : r.candidates) {
        EXPECT_EQ(c.source, "maintained");
        got.emplace_back(c.plugin_key, c.matched_nodes);
    }
    EXPECT_EQ(got, (Matches{{"Zero", {"C"}}, {"early", {"B"}}, {"late", {"A"}}}));
    EXPECT_EQ(r.unresolved, std::vector<std::string>{"D"});
    const Json listed = list_maintained_comfyui_plugins(catalog);
    EXPECT_EQ(listed["plugins"][0]["title"], "Zero");  // no sort_order counts as 0
    EXPECT_EQ(listed["plugins"][0]["manager_install_strategy"], "default");
}

}  // namespace
}  // namespace vellorin::services
