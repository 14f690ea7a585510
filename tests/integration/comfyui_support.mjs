// What the workflow tool and render job suites share: the server under test pointed at a fake
// model service and a fake ComfyUI, an event client on it, and one registered test workflow.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startFakeComfy } from "../fakes/fake_comfyui.mjs";
import { startFakeModelService } from "../fakes/fake_model_service.mjs";
import { getJson, postJson } from "./chat_support.mjs";
import { connectEvents, startServer, tempDir } from "./harness.mjs";

// A sampler with two seeds, a prompt, a reference image and a save node: every kind of input the
// tools fill. Node 12 holds a "seed" and a "noise_seed" of its own.
export const API_JSON = {
  "3": { class_type: "KSampler", inputs: { seed: 5, steps: 20, cfg: 7.5, model: ["4", 0], positive: ["6", 0] } },
  "4": { class_type: "CheckpointLoaderSimple", inputs: { ckpt_name: "base.safetensors" } },
  "6": { class_type: "CLIPTextEncode", _meta: { title: "Positive prompt" }, inputs: { text: "stored prompt", clip: ["4", 1] } },
  "10": { class_type: "LoadImage", inputs: { image: "placeholder.png" } },
  "12": { class_type: "KSamplerAdvanced", inputs: { seed: 6, noise_seed: 7, add_noise: true } },
  "9": { class_type: "SaveImage", inputs: { images: ["3", 0], filename_prefix: "out" } },
};

export const INPUTS = [
  { name: "prompt", type: "string", required: true, description: "What to draw", node_id: "6", node_input_name: "text" },
  { name: "steps", type: "number", default_value: 20, description: "Sampler steps", node_id: "3", node_input_name: "steps" },
  { name: "seed", type: "number", default_value: 0, node_id: "3", node_input_name: "seed" },
  { name: "reference", type: "string", node_id: "10", node_input_name: "image" },
  // No type, so a text parameter: the node's current decimal decides the coercion.
  { name: "cfg", node_id: "3", node_input_name: "cfg" },
];

// The messages of one run: the nodes in turn, two progress steps of the sampler (and one of
// another prompt), then `outputs` reported by the save node. `hold_ms` pauses after the sampler
// starts, for runs that are cancelled.
export function runMessages(outputs, { hold_ms = 0 } = {}) {
  const at = (data) => ({ ...data, prompt_id: "$PROMPT_ID" });
  const images = outputs.filter((o) => !o.endsWith(".mp4")).map((filename) => ({ filename, subfolder: "", type: "output" }));
  const gifs = outputs.filter((o) => o.endsWith(".mp4")).map((filename) => ({ filename, subfolder: "", type: "output" }));
  const steps = [
    { type: "executing", data: at({ node: "4" }) },
    { type: "executing", data: at({ node: "3" }) },
  ];
  if (hold_ms) steps.push({ delay_ms: hold_ms });
  steps.push(
    { type: "progress", data: at({ value: 1, max: 8, node: "3" }) },
    { type: "progress", data: { value: 5, max: 8, node: "3", prompt_id: "$OTHER_PROMPT_ID" } },
    { type: "progress", data: at({ value: 3, max: 8, node: "3" }) },
    { type: "executing", data: at({ node: "9" }) },
    { type: "executed", data: at({ node: "9", output: gifs.length ? { images, gifs } : { images } }) },
    { type: "executing", data: at({ node: null }) },
  );
  return steps;
}

// The progress texts of those messages, in order.
export const RUN_UPDATES = [
  "Executing CheckpointLoaderSimple",
  "Executing KSampler",
  "Executing KSampler 12%",
  "Executing KSampler 38%",
  "Executing SaveImage",
  "",
];

export async function startComfyServer() {
  const model = await startFakeModelService({ flavor: "openai" });
  const comfy = await startFakeComfy();
  const dataDir = tempDir("vellorin-comfy-");
  fs.writeFileSync(
    path.join(dataDir, "config.toml"),
    `[openai]\nurl = "${model.baseUrl}"\napi_key = "sk-test-1234567890"\n\n[comfyui]\nurl = "${comfy.url}/"\n`,
  );
  // No built-in workflows: the registry holds only what a test creates.
  const srv = await startServer({ userDataDir: dataDir, env: { VELLORIN_RESOURCE_DIR: tempDir("vellorin-res-") } });
  const ev = await connectEvents(srv.base);
  return {
    model,
    comfy,
    srv,
    ev,
    textModel: { provider: "openai", model: "gpt-fake", url: model.baseUrl },
    async createWorkflow(name, extra = {}) {
      const r = await postJson(srv.base, "/api/settings/comfyui/create_workflow", {
        name,
        api_json: API_JSON,
        description: `Draws with the ${name} workflow`,
        inputs: INPUTS,
        ...extra,
      });
      assert.equal(r.status, 200, JSON.stringify(r.json));
      const listed = await getJson(srv.base, "/api/settings/comfyui/list_workflows");
      return listed.find((w) => w.name === name);
    },
    // The prompts the fake ComfyUI received, as submitted.
    submitted: () => comfy.requests.filter((q) => q.method === "POST" && q.path === "/prompt").map((q) => q.json.prompt),
    async stop() {
      ev.close();
      await srv.stop();
      await comfy.stop();
      await model.stop();
    },
  };
}
