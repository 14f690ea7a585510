// Render jobs through the real binary: a registered workflow run by name outside any chat, its
// events, the metadata written into its result files, the failures and cancellation.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { readPng } from "../fakes/fake_grsai.mjs";
import { newSession, postJson } from "./chat_support.mjs";
import { RUN_UPDATES, runMessages, startComfyServer } from "./comfyui_support.mjs";
import { waitFor } from "./harness.mjs";

const FILES = {
  "first.png": { png: { width: 64, height: 48 } },
  "second.png": { png: { width: 32, height: 40 } },
};
const UUID4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe("render jobs end to end", () => {
  let h;

  before(async () => {
    h = await startComfyServer();
    h.comfy.setScript({ files: FILES });
    await h.createWorkflow("re_render");
  });
  after(() => h?.stop());

  const start = (body) => postJson(h.srv.base, "/api/ostrel_render/start", body);
  const stored = (url) => readPng(fs.readFileSync(path.join(h.srv.dataDir, "files", url.replace("/api/file/", ""))));

  // Starts a job and follows it to its "done".
  async function render(label, body, messages) {
    if (messages) h.comfy.setScript({ prompts: [{ messages }] });
    const session_id = newSession(label);
    const r = await start({ session_id, workflow_name: "re_render", ...body });
    assert.equal(r.status, 200, JSON.stringify(r.json));
    assert.equal(r.json.session_id, session_id);
    assert.match(r.json.tool_call_id, UUID4);
    const events = await h.ev.untilDone(session_id, 30000);
    assert.equal(events.filter((e) => e.type === "done").length, 1);
    assert.equal(events.at(-1).type, "done");
    return { events, jobId: r.json.tool_call_id, session_id };
  }

  test("start refuses missing fields with 422 and empty ones with 400, in order", async () => {
    const cases = [
      [{ workflow_name: "re_render" }, 422],
      [{ session_id: "s", workflow_name: "re_render", inputs: [1] }, 422],
      [{ session_id: "", workflow_name: "" }, 400, "session_id is required"],
      [{ session_id: "s-empty", workflow_name: "" }, 400, "workflow_name is required"],
    ];
    for (const [body, status, detail] of cases) {
      const r = await start(body);
      assert.equal(r.status, status, JSON.stringify(body));
      if (detail) assert.deepEqual(r.json, { detail });
    }
    assert.ok(!h.ev.of("s-empty").length, "nothing started");
  });

  test("a job reports progress, one result naming both outputs, then done; each PNG gets both URLs", async () => {
    const base = "/api/file/base.png";
    const { events, jobId } = await render("both", { inputs: { prompt: "a cat", steps: "12" }, base_image_url: base }, runMessages(["first.png", "second.png"]));
    const updates = events.filter((e) => e.type === "tool_call_progress" && e.tool_call_id === jobId).map((e) => e.update);
    assert.deepEqual(updates, RUN_UPDATES);
    assert.ok(!events.some((e) => e.type === "error"));

    const results = events.filter((e) => e.type === "ostrel_render_result");
    assert.equal(results.length, 1);
    const r = results[0];
    assert.deepEqual(Object.keys(r), [
      "canvas_id", "session_id", "type", "tool_call_id", "workflow_name", "base_image_url", "result_image_url", "result_image_urls",
      "mime_type", "width", "height", "filename",
    ]);
    assert.equal(r.canvas_id, null);
    assert.deepEqual([r.tool_call_id, r.workflow_name, r.base_image_url], [jobId, "re_render", base]);
    assert.equal(r.result_image_urls.length, 2);
    assert.equal(r.result_image_url, r.result_image_urls[0]);
    assert.equal(r.result_image_url, `/api/file/${r.filename}`);
    assert.deepEqual([r.mime_type, r.width, r.height], ["image/png", 64, 48]);

    for (const url of r.result_image_urls) {
      // The stored result had no chunks of its own (a PNG is kept as ComfyUI made it).
      assert.deepEqual(stored(url).texts, { base_image_url: base, result_image_url: url });
    }
    assert.deepEqual([stored(r.result_image_urls[1]).width, stored(r.result_image_urls[1]).height], [32, 40]);
    // Render inputs are not checked by a schema: the text reaches the integer input coerced.
    assert.equal(h.submitted().at(-1)["3"].inputs.steps, 12);
    assert.equal(h.submitted().at(-1)["6"].inputs.text, "a cat");
  });

  test("without a base image the result files are left as stored", async () => {
    const { events } = await render("no-base", { inputs: { prompt: "plain" } }, runMessages(["first.png"]));
    const r = events.find((e) => e.type === "ostrel_render_result");
    assert.equal(r.base_image_url, null);
    const png = stored(r.result_image_url);
    assert.equal(png.texts.base_image_url, undefined);
    assert.equal(png.texts.result_image_url, undefined);
  });

  test("an unknown workflow name, or one not written exactly as stored, ends with its error, then done", async () => {
    for (const name of ["nope", "re render"]) {
      const session_id = newSession("unknown");
      const r = await start({ session_id, workflow_name: name });
      assert.equal(r.status, 200);
      const events = await h.ev.untilDone(session_id);
      assert.deepEqual(events.map((e) => e.type), ["error", "done"]);
      assert.deepEqual([events[0].error, events[0].error_type, events[0].error_code], [`Workflow not found: ${name}`, "WorkflowNotFoundError", undefined]);
    }
  });

  test("a run without outputs fails with its message", async () => {
    const { events } = await render("empty", { inputs: { prompt: "nothing" } }, runMessages([]));
    const errors = events.filter((e) => e.type === "error");
    assert.deepEqual(errors.map((e) => [e.error, e.error_type]), [["No outputs returned from workflow", "ValueError"]]);
    assert.ok(!events.some((e) => e.type === "ostrel_render_result"));
  });

  test("cancelling a running job gives done without error and frees the session", async () => {
    h.comfy.setScript({ prompts: [{ messages: runMessages(["first.png"], { hold_ms: 60000 }) }] });
    const session_id = newSession("cancel");
    const r = await start({ session_id, workflow_name: "re_render", inputs: { prompt: "slow" } });
    assert.equal(r.status, 200);
    await waitFor(() => h.ev.of(session_id).some((e) => e.update === "Executing KSampler"), 15000, "the sampler started");
    const cancelled = await postJson(h.srv.base, `/api/cancel/${session_id}`, {});
    assert.deepEqual(cancelled.json, { status: "cancelled" });
    const events = await h.ev.untilDone(session_id);
    assert.ok(!events.some((e) => e.type === "error" || e.type === "ostrel_render_result"), JSON.stringify(events.map((e) => e.type)));
    assert.equal(events.at(-1).type, "done");
    assert.deepEqual((await postJson(h.srv.base, `/api/cancel/${session_id}`, {})).json, { status: "not_found_or_done" });
  });

  test("with ComfyUI stopped the job reports ComfyUINotRunningError with its code", async () => {
    const baseUrl = h.comfy.url;
    await h.comfy.stop();
    const session_id = newSession("stopped");
    assert.equal((await start({ session_id, workflow_name: "re_render", inputs: { prompt: "x" } })).status, 200);
    const events = await h.ev.untilDone(session_id);
    assert.deepEqual(events.map((e) => e.type), ["error", "done"]);
    assert.deepEqual(
      [events[0].error, events[0].error_type, events[0].error_code],
      [`ComfyUI 未启动或无法连接（${baseUrl}）`, "ComfyUINotRunningError", "comfyui_not_running"],
    );
  });
});
