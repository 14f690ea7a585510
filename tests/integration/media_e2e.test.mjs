// Generation tools through the real binary: a chat whose fake model calls a Grsai tool, the fake
// Grsai service answering, and what lands on disk, on the canvas, in the events and in the tool's
// result.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { startFakeGrsai, makeMp4, readPng } from "../fakes/fake_grsai.mjs";
import { startFakeModelService } from "../fakes/fake_model_service.mjs";
import { assertEnding, getJson, newSession, postJson, user } from "./chat_support.mjs";
import { connectEvents, startServer, tempDir } from "./harness.mjs";

const GRSAI_KEY = "gk-e2e-0123456789";
const CANVAS = "media-canvas";
const LINK_PORT = process.env.DEFAULT_PORT || "57988";
const EXISTING = { type: "image", id: "im_existing", x: 0, y: 0, width: 512, height: 512, fileId: "im_existing", isDeleted: false };
const TOOL = (id, type) => ({ id, provider: "grsai", type, display_name: id });

describe("Grsai tools end to end", () => {
  let model, grsai, srv, ev, textModel;

  before(async () => {
    model = await startFakeModelService({ flavor: "openai" });
    grsai = await startFakeGrsai({ apiKey: GRSAI_KEY, video: makeMp4(320, 240) });
    const dataDir = tempDir("vellorin-media-");
    fs.writeFileSync(
      path.join(dataDir, "config.toml"),
      `[openai]\nurl = "${model.baseUrl}"\napi_key = "sk-test-1234567890"\n\n[grsai]\nurl = "${grsai.baseUrl}"\napi_key = "${GRSAI_KEY}"\n`,
    );
    srv = await startServer({ userDataDir: dataDir, env: { GRSAI_DRAW_POLL_INTERVAL_S: "0.05", GRSAI_VIDEO_POLL_INTERVAL_S: "0.05" } });
    ev = await connectEvents(srv.base);
    textModel = { provider: "openai", model: "gpt-fake", url: model.baseUrl };
    assert.equal((await postJson(srv.base, "/api/canvas/create_empty", { canvas_id: CANVAS, name: "Media" })).status, 200);
    const saved = await postJson(srv.base, `/api/canvas/${CANVAS}/save`, { data: { elements: [EXISTING], files: {} }, thumbnail: "" });
    assert.equal(saved.status, 200);
  });
  after(async () => {
    ev?.close();
    await srv?.stop();
    await grsai?.stop();
    await model?.stop();
  });

  // One chat turn in which the model calls `tool` with `args` and then answers; returns the
  // session's events and the result the tool gave the model.
  async function runTool(label, tool, type, args, canvas_id = CANVAS) {
    const session_id = newSession(label);
    const callId = `call_${label}`;
    model.script({ toolCalls: [{ id: callId, name: tool, args: [JSON.stringify(args)] }] }, { text: ["Done."] });
    const r = await postJson(srv.base, "/api/chat", {
      session_id,
      canvas_id,
      text_model: textModel,
      tool_list: [TOOL(tool, type)],
      messages: [user(`please make ${label}`)],
    });
    assert.equal(r.status, 200, JSON.stringify(r.json));
    const events = await ev.untilDone(session_id, 30000);
    assertEnding(events);
    const result = events.find((e) => e.type === "tool_call_result" && e.id === callId);
    assert.ok(result, `a result for ${callId}: ${JSON.stringify(events.map((e) => e.type))}`);
    return { events, result: result.message.content, session_id };
  }

  const canvasData = async (id = CANVAS) => (await getJson(srv.base, `/api/canvas/${id}`)).data;

  test("the GPT-image tool stores a PNG with its metadata, places it, saves the canvas and announces it", async () => {
    const { events, result, session_id } = await runTool("fox", "generate_image_by_gpt_image_1_grsai", "image", {
      prompt: "a red fox",
      aspect_ratio: "16:9",
    });

    // The model was offered the tool with its schema as written, without the injected call id.
    const offered = model.chatRequests().at(-2).body.tools.find((t) => t.function.name === "generate_image_by_gpt_image_1_grsai");
    assert.match(offered.function.description, /^Generate an image by gpt image model using text prompt/);
    assert.deepEqual(Object.keys(offered.function.parameters.properties), ["prompt", "aspect_ratio", "input_images"]);
    assert.deepEqual(offered.function.parameters.required, ["prompt", "aspect_ratio"]);

    const calls = grsai.requests().filter((q) => q.path === "/v1/draw/completions");
    assert.equal(calls.length, 1);
    assert.equal(calls[0].headers.authorization, `Bearer ${GRSAI_KEY}`);
    assert.deepEqual(calls[0].body, { model: "gpt-image-1.5", prompt: "a red fox", size: "3:2", variants: 1 });

    const announced = events.filter((e) => e.type === "image_generated");
    assert.equal(announced.length, 1);
    const { element, file, image_url, canvas_id } = announced[0];
    assert.equal(canvas_id, CANVAS);
    const name = image_url.replace("/api/file/", "");
    assert.match(name, /^[^/\\]{10}\.png$/);
    assert.equal(file.dataURL, image_url);
    assert.equal(result, `image generated successfully ![image_id: ${name}](http://localhost:${LINK_PORT}/api/file/${name})`);
    assert.equal(events.find((e) => e.type === "image_generated").session_id, session_id);

    // Right of the existing 512-wide image, 20 apart, with the stored file's own size.
    assert.deepEqual([element.type, element.x, element.y, element.width, element.height], ["image", 532, 0, 48, 32]);
    assert.equal(element.id, element.fileId);
    assert.match(element.id, /^im_.{8}$/);

    const png = readPng(fs.readFileSync(path.join(srv.dataDir, "files", name)));
    assert.deepEqual([png.width, png.height], [48, 32]);
    assert.equal(png.texts.original_format, "PNG");
    assert.equal(png.texts.prompt, "a red fox");
    assert.equal(png.texts.model, "gpt-image-1.5");
    assert.equal(png.texts.provider, "grsai");
    assert.equal(png.texts.aspect_ratio, "16:9");
    assert.equal(png.texts.input_images, "[]");
    assert.equal(png.texts.endpoint, "/v1/draw/completions");
    assert.equal(png.texts.size, "3:2");
    assert.equal(png.texts.reported_width, "1024");

    const data = await canvasData();
    assert.equal(data.elements.length, 2);
    assert.deepEqual(data.elements[1], element);
    assert.deepEqual(data.files[element.id], file);
  });

  test("the nano-banana tool submits, polls and places the next image in the same row", async () => {
    grsai.answerAs("json");
    const { events, result } = await runTool("banana", "generate_image_by_nano_banana_grsai", "image", {
      prompt: "a banana",
      image_size: "2K",
    });
    const submit = grsai.requests().filter((q) => q.path === "/v1/draw/nano-banana");
    assert.equal(submit.length, 1);
    assert.deepEqual(submit[0].body, { model: "nano-banana-fast", prompt: "a banana", aspectRatio: "auto", webHook: "-1", shutProgress: true, imageSize: "2K" });
    assert.ok(grsai.requests().filter((q) => q.path === "/v1/draw/result").length >= 2, "polled until it succeeded");
    const { element, image_url } = events.find((e) => e.type === "image_generated");
    assert.match(result, /^image generated successfully !\[image_id: /);
    assert.deepEqual([element.x, element.y], [600, 0]);
    const png = readPng(fs.readFileSync(path.join(srv.dataDir, "files", image_url.replace("/api/file/", ""))));
    assert.equal(png.texts.imageSize, "2K");
    assert.equal(png.texts.result_content, "a drawing");
  });

  test("the Sora-2 tool stores the video with the size MediaInfo reads, places it and announces it", async () => {
    grsai.answerAs("sse");
    const { events, result } = await runTool("waves", "generate_video_by_sora2_grsai", "video", {
      prompt: "waves at dusk",
      aspect_ratio: "16:9",
      duration: 12,
    });
    const calls = grsai.requests().filter((q) => q.path === "/v1/video/sora-video");
    assert.equal(calls.length, 1);
    assert.deepEqual(calls[0].body, { model: "sora-2", prompt: "waves at dusk", aspectRatio: "16:9", duration: 10, size: "small" });

    const types = events.map((e) => e.type);
    assert.ok(types.indexOf("video_generation_started") < types.indexOf("video_generated"), String(types));
    const started = events.find((e) => e.type === "video_generation_started");
    assert.equal(started.message, "Starting Grsai Sora video generation...");
    const { element, file, video_url } = events.find((e) => e.type === "video_generated");
    const name = video_url.replace("/api/file/", "");
    assert.match(name, /^vi_.{8}\.mp4$/);
    assert.equal(file.dataURL, video_url);
    assert.equal(result, `video generated successfully ![video_id: ${name}](http://localhost:${LINK_PORT}/api/file/${name})`);
    assert.deepEqual([element.type, element.x, element.y, element.width, element.height], ["video", 668, 0, 320, 240]);
    assert.deepEqual(fs.readFileSync(path.join(srv.dataDir, "files", name)), makeMp4(320, 240));

    const data = await canvasData();
    assert.equal(data.elements.length, 4);
    assert.deepEqual(data.elements[3], element);
    assert.deepEqual(data.files[element.id], file);
  });

  test("ten image calls of one turn on one canvas give ten elements at ten places, all stored", async () => {
    const canvas_id = "media-parallel";
    assert.equal((await postJson(srv.base, "/api/canvas/create_empty", { canvas_id, name: "Parallel" })).status, 200);
    const session_id = newSession("parallel");
    const ids = Array.from({ length: 10 }, (_, i) => `call_par_${i}`);
    const args = JSON.stringify({ prompt: "a tile", aspect_ratio: "1:1" });
    model.script({ toolCalls: ids.map((id) => ({ id, name: "generate_image_by_gpt_image_1_grsai", args: [args] })) }, { text: ["Done."] });
    const r = await postJson(srv.base, "/api/chat", {
      session_id,
      canvas_id,
      text_model: textModel,
      tool_list: [TOOL("generate_image_by_gpt_image_1_grsai", "image")],
      messages: [user("ten tiles")],
    });
    assert.equal(r.status, 200, JSON.stringify(r.json));
    const events = await ev.untilDone(session_id, 60000);
    assertEnding(events);
    const results = events.filter((e) => e.type === "tool_call_result" && ids.includes(e.id));
    assert.equal(results.length, 10);
    for (const e of results) assert.match(e.message.content, /^image generated successfully/);
    const placed = events.filter((e) => e.type === "image_generated").map((e) => `${e.element.x},${e.element.y}`);
    assert.equal(new Set(placed).size, 10, `distinct places: ${placed}`);
    const data = await canvasData(canvas_id);
    assert.equal(data.elements.length, 10);
    assert.equal(new Set(data.elements.map((e) => `${e.x},${e.y}`)).size, 10);
    assert.equal(Object.keys(data.files).length, 10);
  });

  test("a video job still running when its stream ends reaches the agent as the tool's failure", async () => {
    grsai.answerAs("running");
    try {
      const before = (await canvasData()).elements.length;
      const { events, result } = await runTool("unfinished", "generate_video_by_sora2_grsai", "video", { prompt: "slow waves" });
      assert.match(result, /Grsai sora-video still running: 20%/);
      const types = events.map((e) => e.type);
      assert.ok(types.includes("video_generation_started"), String(types));
      assert.ok(!types.includes("video_generated"), String(types));
      assert.equal((await canvasData()).elements.length, before);
    } finally {
      grsai.answerAs("sse");
    }
  });
});
