#include "services/seed_service.h"

#include "services/db_service.h"
#include "support/loop_runner.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace vellorin::services {
namespace {

Json _read_json(const std::filesystem::path& p) {
    std::ifstream in(p);
    return Json::parse(in);
}

void _write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

TEST(NormalizeWorkflowName, TrimsAndReplacesSpacesOnly) {
    const struct {
        Json in;
        std::string want;
    } cases[] = {
        {"my  flow ", "my__flow"},  // two inner spaces stay two underscores, the trailing one goes
        {"\t a b\n", "a_b"},
        {"tab\tinside", "tab\tinside"},  // other white space inside remains
        {nullptr, ""},
        {42, "42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.dump());
        EXPECT_EQ(normalize_workflow_name(c.in), c.want);
    }
}

// The core nodes the shipped workflows may use: a pack the user lacks would make a built-in fail.
const std::set<std::string> CORE_NODES = {
    "CheckpointLoaderSimple",
    "CLIPTextEncode",
    "EmptyLatentImage",
    "KSampler",
    "VAEDecode",
    "VAEEncode",
    "SaveImage",
    "LoadImage",
    "ImageScaleBy",
    "ImageScale",
    "UpscaleModelLoader",
    "ImageUpscaleWithModel",
};

TEST(ShippedSeedFile, EveryEntryIsASeedableCoreWorkflowWhoseInputsLand) {
    const Json doc = _read_json(std::filesystem::path(VELLORIN_SOURCE_DIR) / "seed" / "default_comfy_workflows.json");
    ASSERT_TRUE(doc.is_array());
    ASSERT_GE(doc.size(), 3u);
    std::set<std::string> names;
    std::set<std::string> kinds;
    for (const auto& entry : doc) {
        ASSERT_TRUE(entry.is_object());
        const std::string name = entry.at("name").get<std::string>();
        SCOPED_TRACE(name);
        EXPECT_EQ(normalize_workflow_name(name), name);
        EXPECT_TRUE(names.insert(name).second) << "duplicate name";
        EXPECT_FALSE(entry.at("description").get<std::string>().empty());
        const Json& api = entry.at("api_json");
        ASSERT_TRUE(api.is_object() && !api.empty());
        for (const auto& [id, node] : api.items()) {
            EXPECT_TRUE(CORE_NODES.contains(node.at("class_type").get<std::string>())) << node.at("class_type");
            for (const auto& [input, value] : node.at("inputs").items()) {
                if (value.is_array()) {
                    ASSERT_EQ(value.size(), 2u) << id << "." << input;
                    EXPECT_TRUE(api.contains(value[0].get<std::string>())) << id << "." << input << " links to a missing node";
                    EXPECT_TRUE(value[1].is_number_integer());
                }
            }
        }
        const Json& inputs = entry.at("inputs");
        ASSERT_TRUE(inputs.is_array() && !inputs.empty());
        bool has_required = false;
        for (const auto& def : inputs) {
            const std::string node_id = def.at("node_id").get<std::string>();
            const std::string input = def.at("node_input_name").get<std::string>();
            SCOPED_TRACE(def.at("name").get<std::string>());
            for (const char* key : {"name", "type", "description"}) {
                EXPECT_TRUE(def.at(key).is_string() && !def.at(key).get<std::string>().empty()) << key;
            }
            EXPECT_TRUE(def.contains("default_value"));
            ASSERT_TRUE(api.contains(node_id));
            ASSERT_TRUE(api[node_id]["inputs"].contains(input));
            EXPECT_FALSE(api[node_id]["inputs"][input].is_array()) << "an input definition must not replace a link";
            has_required = has_required || def.at("required").get<bool>();
        }
        EXPECT_TRUE(has_required);
        // The parameters a model needs wherever the graph has their node: the prompt, the seed,
        // the size of a new picture.
        std::set<std::string> params;
        for (const auto& def : inputs) {
            params.insert(def.at("name").get<std::string>());
        }
        std::set<std::string> classes;
        for (const auto& [id, node] : api.items()) {
            classes.insert(node.at("class_type").get<std::string>());
        }
        if (classes.contains("CLIPTextEncode")) {
            EXPECT_TRUE(params.contains("prompt"));
        }
        if (classes.contains("KSampler")) {
            EXPECT_TRUE(params.contains("seed"));
        }
        if (classes.contains("EmptyLatentImage")) {
            EXPECT_TRUE(params.contains("width") && params.contains("height"));
        }
        if (classes.contains("ImageScaleBy")) {
            EXPECT_TRUE(params.contains("scale_by"));
        }
        for (const auto& [id, node] : api.items()) {
            if (node["class_type"] == "KSampler") {
                const double denoise = node["inputs"]["denoise"].get<double>();
                kinds.insert(classes.contains("EmptyLatentImage") && denoise == 1.0 ? "text to image"
                             : classes.contains("VAEEncode") && denoise < 1.0       ? "image to image"
                                                                                    : "other sampler");
            }
        }
        if (classes.contains("LoadImage") && (classes.contains("ImageScaleBy") || classes.contains("ImageUpscaleWithModel"))) {
            kinds.insert("upscale");
        }
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"text to image", "image to image", "upscale"}));
}

class Seeding : public ::testing::Test {
protected:
    testing::LoopRunner loop;
    testing::TempDir dir;
    boost::asio::thread_pool pool{2};
    DatabaseService db{dir / "vellorin.db", pool};
    std::filesystem::path seed_file = dir / "res" / "seed" / "default_comfy_workflows.json";
    SeedService seeds{db, seed_file};

    Json seed() { return loop.run(seeds.seed_default_comfy_workflows()); }
    Json rows() { return db.list_comfy_workflows_sync(); }
};

const char* THREE_AND_TWO_PASSED_OVER = R"([
  {"name": "alpha flow", "api_json": {"1": {"class_type": "SaveImage", "inputs": {}}}, "inputs": [], "description": "é first"},
  {"name": "beta", "api_json": {"1": {}}, "inputs": [{"name": "p"}], "ui_schema": {"form": 1}, "outputs": ["x"]},
  {"name": "gamma", "api_json": {}, "inputs": [], "description": 5},
  {"name": "no_inputs", "api_json": {}},
  {"name": "", "api_json": {}, "inputs": []},
  "not an object"
])";

TEST_F(Seeding, UpsertsByNormalizedNameAndCountsInsertsAndOverwrites) {
    db.create_comfy_workflow_sync({.name = "beta", .api_json = "{}", .description = "user's", .inputs = "[]"});
    _write(seed_file, THREE_AND_TWO_PASSED_OVER);

    const Json result = seed();
    EXPECT_EQ(
        result.dump(),
        Json({{"ok", true}, {"seeded", 2}, {"updated", 1}, {"skipped", 0}, {"seed_path", seed_file.lexically_normal().string()}}).dump());

    const Json all = rows();
    ASSERT_EQ(all.size(), 3u);  // the overwritten row kept its place; the entry without inputs left no trace
    const Json& beta = all[2];
    EXPECT_EQ(beta["name"], "beta");
    EXPECT_EQ(beta["description"], "");
    EXPECT_EQ(beta["ui_schema"], R"({"form":1})");
    EXPECT_EQ(beta["outputs"], R"(["x"])");
    EXPECT_TRUE(beta["list_meta"].is_null());  // SQL NULL, not the text "null"
    const Json& alpha = all[1];
    EXPECT_EQ(alpha["name"], "alpha_flow");
    EXPECT_EQ(alpha["description"], "é first");
    EXPECT_EQ(alpha["outputs"], "null");
    EXPECT_EQ(all[0]["description"], "");  // a description that is not a text

    // A second start overwrites all three and inserts nothing.
    EXPECT_EQ(seed()["updated"], 3);
    EXPECT_EQ(rows().size(), 3u);
}

TEST_F(Seeding, ReadingProblemsAreReportedNotThrown) {
    const struct {
        const char* content;  // nullptr: no file
        Json want;
    } cases[] = {
        {nullptr, {{"ok", true}, {"seeded", 0}, {"skipped", 0}, {"reason", "seed_file_missing"}}},
        {R"({"name": "x"})", {{"ok", false}, {"seeded", 0}, {"skipped", 0}, {"error", "seed_file_invalid_format"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "missing");
        std::filesystem::remove(seed_file);
        if (c.content) {
            _write(seed_file, c.content);
        }
        EXPECT_EQ(seed().dump(), c.want.dump());
    }
    _write(seed_file, "[{\"name\": ");
    const Json broken = seed();
    EXPECT_EQ(broken["ok"], false);
    EXPECT_EQ(broken["error"].get<std::string>().rfind("failed_to_read_seed_file: ", 0), 0u) << broken;
    EXPECT_TRUE(rows().empty());
}

TEST_F(Seeding, BuiltinNamesAreReadOnceUntilTheCacheIsCleared) {
    _write(seed_file, R"([{"name": " two words "}, {"name": ""}, {"name": 7}, "x"])");
    EXPECT_EQ(seeds.get_default_comfy_workflow_names(), (std::set<std::string>{"two_words"}));
    EXPECT_TRUE(seeds.is_builtin("two_words"));
    EXPECT_FALSE(seeds.is_builtin(""));

    _write(seed_file, "not json");
    EXPECT_TRUE(seeds.is_builtin("two_words"));  // cached
    seeds.clear_default_comfy_workflow_names_cache();
    EXPECT_TRUE(seeds.get_default_comfy_workflow_names().empty());  // broken file: nothing is built-in
    _write(seed_file, R"([{"name": "later"}])");
    EXPECT_FALSE(seeds.is_builtin("later"));  // the empty set is cached like any other
}

}  // namespace
}  // namespace vellorin::services
