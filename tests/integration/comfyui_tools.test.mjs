// Registered ComfyUI workflows as generation tools through the real binary: the fake model calls
// the workflow's tool, the fake ComfyUI runs it, and what lands in the submitted prompt, on disk,
// on the canvas, in the events and in the tool's result.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { makePng, readPng } from "../fakes/fake_grsai.mjs";
import { getJson, newSession, postJson, user } from "./chat_support.mjs";
import { RUN_UPDATES, runMessages, startComfyServer } from "./comfyui_support.mjs";

const CANVAS = "comfy-canvas";
const LINK_PORT = process.env.DEFAULT_PORT || "57988";
const EXISTING = { type: "image", id: "im_existing", x: 0, y: 0, width: 512, height: 512, fileId: "im_existing", isDeleted: false };
const FILES = {
  "first.png": { png: { width: 64, height: 48 } },
  "second.png": { png: { width: 32, height: 40 } },
  "clip.mp4": { mp4: { width: 320, height: 240 } },
};

// No two of the elements overlap.
function assertApart(boxes) {
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      const [a, b] = [boxes[i], boxes[j]];
      const apart = a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y || b.y + b.height <= a.y;
      assert.ok(apart, `elements ${i} and ${j} overlap: ${JSON.stringify([a, b])}`);
    }
  }
}

describe("workflow tools end to end", () => {
  let h;
  const TOOL = { id: "comfyui_portrait", provider: "comfyui", type: "image", display_name: "portrait" };

  before(async () => {
    h = await startComfyServer();
    h.comfy.setScript({ files: FILES });
    await h.createWorkflow("portrait");
    assert.equal((await postJson(h.srv.base, "/api/canvas/create_empty", { canvas_id: CANVAS, name: "Comfy" })).status, 200);
    const saved = await postJson(h.srv.base, `/api/canvas/${CANVAS}/save`, { data: { elements: [EXISTING], files: {} }, thumbnail: "" });
    assert.equal(saved.status, 200);
  });
  after(() => h?.stop());

  // One chat turn in which the model calls the workflow's tool with `args` and then answers.
  async function callTool(label, args, outputs = ["first.png"]) {
    h.comfy.setScript({ prompts: [{ messages: runMessages(outputs) }] });
    const session_id = newSession(label);
    const callId = `call_${label}`;
    h.model.script({ toolCalls: [{ id: callId, name: "portrait", args: [JSON.stringify(args)] }] }, { text: ["Done."] });
    const r = await postJson(h.srv.base, "/api/chat", {
      session_id,
      canvas_id: CANVAS,
      text_model: h.textModel,
      tool_list: [TOOL],
      messages: [user(`please run ${label}`)],
    });
    assert.equal(r.status, 200, JSON.stringify(r.json));
    const events = await h.ev.untilDone(session_id, 30000);
    const result = events.find((e) => e.type === "tool_call_result" && e.id === callId);
    assert.ok(result, `a result for ${callId}: ${JSON.stringify(events.map((e) => e.type))}`);
    return { events, callId, result: result.message.content };
  }

  test("the tool is offered under the workflow's name with its parameter schema", async () => {
    const tools = await getJson(h.srv.base, "/api/list_tools");
    assert.deepEqual(
      tools.filter((t) => t.provider === "comfyui"),
      [{ id: "comfyui_portrait", provider: "comfyui", type: "image", display_name: "portrait" }],
    );
    await callTool("schema", { prompt: "a fox" });
    const offered = h.model.chatRequests().at(-2).body.tools.find((t) => t.function.name === "portrait");
    assert.equal(offered.function.description, "Draws with the portrait workflow");
    const params = offered.function.parameters;
    assert.equal(params.title, "PortraitInputSchema");
    assert.deepEqual(params.required, ["prompt"]);
    assert.deepEqual(Object.keys(params.properties), ["prompt", "steps", "seed", "reference", "cfg"]);
    assert.equal(params.properties.prompt.type, "string");
    assert.match(params.properties.prompt.description, /^Required\. What to draw$/);
    assert.deepEqual(params.properties.steps.anyOf, [{ type: "integer" }, { type: "null" }]);
    assert.equal(params.properties.steps.default, 20);
    assert.match(params.properties.steps.description, /^Optional\. /);
  });

  test("two images and a video are placed in output order, announced and named in the result", async () => {
    const before = (await getJson(h.srv.base, `/api/canvas/${CANVAS}`)).data;
    const { events, callId, result } = await callTool("three", { prompt: "a red fox", steps: 30 }, ["first.png", "second.png", "clip.mp4"]);

    // Progress of this call, with the sampler's rounded percentages; the other prompt's is not there.
    const updates = events.filter((e) => e.type === "tool_call_progress" && e.tool_call_id === callId).map((e) => e.update);
    assert.deepEqual(updates, RUN_UPDATES);

    const media = events.filter((e) => e.type === "image_generated" || e.type === "video_generated");
    assert.deepEqual(media.map((e) => e.type), ["image_generated", "image_generated", "video_generated"]);
    for (const e of media) assert.equal(e.canvas_id, CANVAS);
    const names = media.map((e) => e.file.dataURL.replace("/api/file/", ""));
    assert.match(names[0], /^.{10}\.png$/);
    assert.match(names[2], /^.{10}\.mp4$/);
    assert.deepEqual(media.map((e) => e.image_url ?? e.video_url), names.map((n) => `http://localhost:${LINK_PORT}/api/file/${n}`));
    assert.deepEqual(
      media.map((e) => [e.element.type, e.element.width, e.element.height]),
      [["image", 64, 48], ["image", 32, 40], ["video", 320, 240]],
    );
    assert.equal(media[2].file.mimeType, "video/mp4");
    assert.equal(
      result,
      "workflow executed successfully " + names.map((n) => `![id: ${n}](http://localhost:${LINK_PORT}/api/file/${n})`).join(", "),
    );

    // Each next to the ones before it.
    const boxes = media.map((e) => e.element);
    assertApart(boxes);

    const data = (await getJson(h.srv.base, `/api/canvas/${CANVAS}`)).data;
    assert.equal(data.elements.length, before.elements.length + 3);
    assert.deepEqual(data.elements.slice(-3), boxes);
    for (const e of media) assert.deepEqual(data.files[e.element.fileId], e.file);
    for (const n of names) assert.ok(fs.statSync(path.join(h.srv.dataDir, "files", n)).size > 0, n);
    assert.deepEqual(readPng(fs.readFileSync(path.join(h.srv.dataDir, "files", names[1]))).width, 32);

    // The supplied values reached their nodes, coerced; what the model left out kept its value.
    const prompt = h.submitted().at(-1);
    assert.equal(prompt["6"].inputs.text, "a red fox");
    assert.equal(prompt["3"].inputs.steps, 30);
    assert.equal(prompt["10"].inputs.image, "placeholder.png");
  });

  test("two calls of one turn on the same canvas both land on it, apart", async () => {
    h.comfy.setScript({ prompts: [{ messages: runMessages(["first.png"]) }, { messages: runMessages(["second.png"]) }] });
    const before = (await getJson(h.srv.base, `/api/canvas/${CANVAS}`)).data.elements.length;
    const session_id = newSession("pair");
    const call = (id, prompt) => ({ id, name: "portrait", args: [JSON.stringify({ prompt })] });
    h.model.script({ toolCalls: [call("call_p1", "one"), call("call_p2", "two")] }, { text: ["Done."] });
    const r = await postJson(h.srv.base, "/api/chat", {
      session_id, canvas_id: CANVAS, text_model: h.textModel, tool_list: [TOOL], messages: [user("two at once")],
    });
    assert.equal(r.status, 200, JSON.stringify(r.json));
    const events = await h.ev.untilDone(session_id, 30000);
    for (const id of ["call_p1", "call_p2"]) {
      const result = events.find((e) => e.type === "tool_call_result" && e.id === id);
      assert.match(result?.message.content ?? "", /^workflow executed successfully !\[id: /, id);
    }
    const placed = events.filter((e) => e.type === "image_generated").map((e) => e.element);
    assert.equal(placed.length, 2);
    const data = (await getJson(h.srv.base, `/api/canvas/${CANVAS}`)).data;
    assert.equal(data.elements.length, before + 2, "neither save lost the other's element");
    assert.deepEqual(data.elements.slice(-2).map((e) => e.id).sort(), placed.map((e) => e.id).sort());
    assertApart(placed);
  });

  test("seeds are renewed on every call unless the call supplies one", async () => {
    await callTool("seed-a", { prompt: "one" });
    await callTool("seed-b", { prompt: "two" });
    const [a, b] = h.submitted().slice(-2);
    for (const p of [a, b]) {
      for (const [node, key] of [["3", "seed"], ["12", "seed"], ["12", "noise_seed"]]) {
        const v = p[node].inputs[key];
        assert.ok(Number.isInteger(v) && v >= 1 && v <= 4294967295, `${node}.${key} = ${v}`);
      }
    }
    assert.notDeepEqual([a["3"].inputs.seed, a["12"].inputs.noise_seed], [b["3"].inputs.seed, b["12"].inputs.noise_seed]);

    // A supplied seed spares every input named "seed", not the "noise_seed".
    await callTool("seed-c", { prompt: "three", seed: 777 });
    const c = h.submitted().at(-1);
    assert.equal(c["3"].inputs.seed, 777);
    assert.equal(c["12"].inputs.seed, 6);
    assert.notEqual(c["12"].inputs.noise_seed, 7);
  });

  test("a stored image or a data URL named by the model is uploaded and replaced by the name ComfyUI gave it", async () => {
    fs.writeFileSync(path.join(h.srv.dataDir, "files", "ref.png"), makePng(8, 8));
    await callTool("ref-1", { prompt: "like this", reference: "ref.png" });
    await callTool("ref-2", { prompt: "again", reference: "/api/file/ref.png" });
    const uploads = h.comfy.requests.filter((q) => q.method === "POST" && q.path === "/upload/image");
    assert.deepEqual(uploads.slice(-2).map((q) => [q.form.files.image.filename, q.form.fields]), [
      ["ref.png", { type: "input", subfolder: "ostrel", overwrite: "false" }],
      ["ref.png", { type: "input", subfolder: "ostrel", overwrite: "false" }],
    ]);
    // The second upload found the name taken and was stored under another.
    assert.deepEqual(h.submitted().slice(-2).map((p) => p["10"].inputs.image), ["ostrel/ref.png", "ostrel/ref (1).png"]);

    const png = makePng(3, 2);
    await callTool("ref-inline", { prompt: "inline", reference: `data:image/png;base64,${png.toString("base64")}` });
    const inline = h.comfy.requests.filter((q) => q.method === "POST" && q.path === "/upload/image").at(-1);
    assert.match(inline.form.files.image.filename, /^inline_\d+\.png$/);
    assert.equal(inline.form.files.image.size, png.length);
    assert.equal(h.submitted().at(-1)["10"].inputs.image, `ostrel/${inline.form.files.image.filename}`);
  });

  test("a value an input cannot take fails the call with the coercion message and nothing runs", async () => {
    const runs = h.submitted().length;
    const { events, result } = await callTool("bad-cfg", { prompt: "x", cfg: "strong" }, []);
    const message = "Invalid input type for 'cfg' -> node 3.cfg: expected float, got 'strong'";
    assert.equal(result, `image generation failed: ${message}`);
    const errors = events.filter((e) => e.type === "error");
    assert.deepEqual(errors.map((e) => [e.error, e.error_code]), [[message, undefined]]);
    assert.equal(h.submitted().length, runs);
  });

  test("with ComfyUI stopped the model reads the failure and the UI gets comfyui_not_running", async () => {
    const base = h.comfy.url;
    await h.comfy.stop();
    const { events, callId, result } = await callTool("stopped", { prompt: "x" });
    const message = `ComfyUI 未启动或无法连接（${base}）`;
    assert.equal(result, `image generation failed: ${message}`);
    const errors = events.filter((e) => e.type === "error");
    assert.equal(errors.length, 1, JSON.stringify(events.map((e) => e.type)));
    assert.deepEqual([errors[0].error, errors[0].error_code, errors[0].canvas_id], [message, "comfyui_not_running", null]);
    assert.ok(!events.some((e) => e.type === "tool_call_progress" && e.tool_call_id === callId));
    assert.equal(events.at(-1).type, "done");
  });
});
