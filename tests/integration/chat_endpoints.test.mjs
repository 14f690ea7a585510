// The endpoints around chat: canvas creation with a first message, magic, tool-call confirmation,
// the direct model chat, and a whole chat run against an Ollama service.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startFakeModelService } from "../fakes/fake_model_service.mjs";
import { assertEnding, bare, getJson, newSession, postJson, startChatServer, TEST_FETCH, user } from "./chat_support.mjs";
import { freePort } from "./harness.mjs";

const BUSY = {
  detail: { error_code: "session_busy", message: "当前会话仍有请求在处理中，请等待完成后重试，或新建聊天再试。" },
};
const MAGIC_NOTICE = {
  role: "assistant",
  content: [{ type: "text", text: "Magic 功能已从该 fork 中移除（原本依赖云端服务）。请改用普通对话 + 选用图像工具生成。" }],
};
const PNG_DATA_URL = "data:image/png;base64,iVBORw0KGgo=";

describe("chat endpoints", () => {
  let chat;
  let ollama;
  let ollamaModel;
  before(async () => {
    chat = await startChatServer();
    ollama = await startFakeModelService({ flavor: "ollama", models: ["qwen-fake"] });
    ollamaModel = { provider: "ollama", model: "qwen-fake", url: ollama.baseUrl };
  });
  after(async () => {
    await chat?.stop();
    await ollama?.stop();
  });

  test("POST /api/canvas/create starts the first chat turn, then creates the canvas", async () => {
    const { fake, srv, ev, textModel } = chat;
    const session_id = newSession("canvas");
    const canvas_id = `canvas-${session_id}`;
    fake.script({ text: ["poster ready"] });
    const r = await postJson(srv.base, "/api/canvas/create", {
      canvas_id,
      name: "My canvas",
      text_model: { ...textModel, provider: " OpenAI " },
      messages: [user("make a poster\nwith a cat")],
      session_id,
      tool_list: [],
    });
    assert.deepEqual([r.status, r.json], [200, { id: canvas_id }]);
    const events = await ev.untilDone(session_id);
    assertEnding(events);
    const canvas = await getJson(srv.base, `/api/canvas/${canvas_id}`);
    assert.equal(canvas.name, "My canvas");
    assert.deepEqual(canvas.sessions.map((s) => [s.id, s.title, s.provider]), [[session_id, "make a poster", "openai"]]);
    const rows = await getJson(srv.base, `/api/chat_session/${session_id}`);
    assert.deepEqual(rows.map((m) => [m.role, m.content]), [["user", "make a poster\nwith a cat"], ["assistant", "poster ready"]]);
  });

  test("POST /api/canvas/create refuses an unusable model or a busy session and creates nothing", async () => {
    const { fake, srv, ev, textModel } = chat;
    const refusals = [
      ["no model", {}, 400, { detail: "还没有选择文本模型，请先选择一个模型后再试" }],
      ["a provider without key", { provider: "qwen", model: "qwen3.5-flash", url: "https://example.invalid/v1" }, 400, { detail: "还没有配置 Qwen 的 API 密钥，请前往设置页面填写后再试" }],
    ];
    for (const [name, text_model, status, body] of refusals) {
      const session_id = newSession("refused");
      const canvas_id = `canvas-${session_id}`;
      const r = await postJson(srv.base, "/api/canvas/create", { canvas_id, name, text_model, messages: [user("x")], session_id });
      assert.deepEqual([r.status, r.json], [status, body], name);
      assert.equal(await getJson(srv.base, `/api/canvas/${canvas_id}`), null, `${name}: no canvas`);
      assert.deepEqual(await getJson(srv.base, `/api/chat_session/${session_id}`), [], `${name}: nothing stored`);
    }

    const session_id = newSession("canvas-busy");
    fake.script({ text: ["..."], hang: true });
    const first = await postJson(srv.base, "/api/canvas/create", { canvas_id: `a-${session_id}`, name: "A", text_model: textModel, messages: [user("a")], session_id });
    assert.equal(first.status, 200);
    const second = await postJson(srv.base, "/api/canvas/create", { canvas_id: `b-${session_id}`, name: "B", text_model: textModel, messages: [user("b")], session_id });
    assert.deepEqual([second.status, second.json], [409, BUSY]);
    assert.equal(await getJson(srv.base, `/api/canvas/b-${session_id}`), null, "a refused create makes no canvas");
    assert.deepEqual((await postJson(srv.base, `/api/cancel/${session_id}`, {})).json, { status: "cancelled" });
    assertEnding(await ev.untilDone(session_id));
  });

  test("POST /api/magic stores the prompt and the notice and sends them before done", async () => {
    const { srv, ev } = chat;
    const session_id = newSession("magic");
    const prompt = user("magic prompt");
    const r = await postJson(srv.base, "/api/magic", { messages: [prompt], session_id, canvas_id: "canvas-m", extra: 1 });
    assert.deepEqual([r.status, r.json], [200, { status: "done" }]);
    const events = await ev.untilDone(session_id);
    assert.deepEqual(events.map(bare), [{ type: "all_messages", messages: [prompt, MAGIC_NOTICE] }, { type: "done" }]);
    assert.deepEqual(await getJson(srv.base, `/api/chat_session/${session_id}`), [prompt, MAGIC_NOTICE]);
    const listed = (await getJson(srv.base, "/api/list_chat_sessions")).find((s) => s.id === session_id);
    assert.deepEqual([listed?.title, listed?.model, listed?.provider], ["magic prompt", "magic", "local"]);
    assert.deepEqual((await postJson(srv.base, `/api/magic/cancel/${session_id}`, {})).json, { status: "not_found_or_done" });
  });

  test("POST /api/tool_confirmation knows no pending call and checks its body", async () => {
    const { srv, ev } = chat;
    const cases = [
      ["confirm", { session_id: "s", tool_call_id: "call_x", confirmed: true }, 404],
      ["cancel", { session_id: "s", tool_call_id: "call_x", confirmed: false }, 404],
      ["no confirmed", { session_id: "s", tool_call_id: "call_x" }, 422],
      ["confirmed as a text that is no boolean", { session_id: "s", tool_call_id: "call_x", confirmed: "maybe" }, 422],
      ["no tool call id", { session_id: "s", confirmed: true }, 422],
    ];
    const seen = ev.events.length;
    for (const [name, body, status] of cases) {
      const r = await postJson(srv.base, "/api/tool_confirmation", body);
      assert.equal(r.status, status, name);
      if (status === 404) assert.deepEqual(r.json, { detail: "Tool call not found or already processed" }, name);
    }
    assert.deepEqual(ev.events.slice(seen).filter((e) => e.type?.startsWith("tool_call_")), [], "no confirmation event");
  });

  test("POST /api/llm/chat answers the model's text and maps each failure to its status", async () => {
    const { fake, srv, textModel } = chat;
    fake.script({ content: [{ type: "text", text: "Hi there" }, { type: "text", text: "  " }] });
    let r = await postJson(srv.base, "/api/llm/chat", {
      text_model: { ...textModel, provider: "OpenAI" },
      prompt: "describe",
      system_prompt: "be brief",
      input_images: [PNG_DATA_URL],
      temperature: 0.7,
    });
    assert.deepEqual([r.status, r.json], [200, { success: true, provider: "openai", model: "gpt-fake", content: "Hi there" }]);
    const req = fake.chatRequests().at(-1);
    assert.notEqual(req.body.stream, true, "one call without streaming");
    assert.equal(req.body.temperature, 0.7);
    assert.deepEqual(req.body.messages[0], { role: "system", content: "be brief" });
    assert.deepEqual(req.body.messages[1].content.map((p) => [p.type, p.text ?? p.image_url?.url]), [["text", "describe"], ["image_url", PNG_DATA_URL]]);

    ollama.script({ text: ["from ollama"] });
    r = await postJson(srv.base, "/api/llm/chat", { text_model: ollamaModel, prompt: "hi" });
    assert.deepEqual([r.status, r.json], [200, { success: true, provider: "ollama", model: "qwen-fake", content: "from ollama" }]);
    assert.deepEqual(ollama.chatRequests().at(-1).body.messages, [user("hi")], "Ollama gets the plain prompt");

    const closed = `http://127.0.0.1:${await freePort()}/v1`;
    fake.script({ status: 401, body: { error: { message: "Incorrect API key provided", code: "invalid_api_key" } } });
    const failures = [
      ["a refused key", { text_model: textModel, prompt: "x" }, 500, /^LLM call failed: \S/],
      ["a refused connection", { text_model: { ...textModel, url: closed }, prompt: "x" }, 502, /^LLM request failed: \S/],
      ["Ollama with an image", { text_model: ollamaModel, prompt: "x", input_images: [PNG_DATA_URL] }, 400, /^Ollama 暂不支持图片输入，请换一个模型试试$/],
      ["an empty image reference", { text_model: textModel, prompt: "x", input_images: [""] }, 400, /^Empty image reference$/],
      ["a stored image that is not there", { text_model: textModel, prompt: "x", input_images: ["/api/file/nope.png?v=1"] }, 404, /^Image not found: nope\.png$/],
      ["no model", { prompt: "x" }, 422, null],
    ];
    const ollamaCalls = ollama.chatRequests().length;
    for (const [name, body, status, detail] of failures) {
      r = await postJson(srv.base, "/api/llm/chat", body);
      assert.equal(r.status, status, `${name}: ${JSON.stringify(r.json)}`);
      if (detail) assert.match(r.json.detail, detail, name);
    }
    assert.equal(ollama.chatRequests().length, ollamaCalls, "Ollama is not called when an image is refused");
    assert.equal(fake.pending(), 0);
  });

  test("a chat run against Ollama streams its lines and runs its whole tool calls", async () => {
    const { srv, ev } = chat;
    const session_id = newSession("ollama");
    const url = ollama.toolUrl("o", 0);
    ollama.script({ text: ["Ol", "la"], toolCalls: [{ name: "test_fetch", args: [JSON.stringify({ url })] }] }, { text: ["fine"] });
    const before = ollama.chatRequests().length;
    const r = await postJson(srv.base, "/api/chat", { session_id, canvas_id: "c", text_model: ollamaModel, tool_list: TEST_FETCH, messages: [user("go")] });
    assert.deepEqual(r.json, { status: "accepted", session_id });
    const events = await ev.untilDone(session_id);
    assertEnding(events);
    const seen = events.filter((e) => e.type !== "all_messages");
    const call = seen.find((e) => e.type === "tool_call");
    assert.ok(call?.id, "the tool call got an id");
    assert.deepEqual(seen.map((e) => (e.type === "tool_call_result" ? [e.type, e.id, e.message.content] : bare(e))), [
      { type: "delta", text: "Ol" },
      { type: "delta", text: "la" },
      { type: "tool_call", id: call.id, name: "test_fetch", arguments: "{}" },
      ["tool_call_result", call.id, "fetched 200: ok o"],
      { type: "delta", text: "fine" },
      { type: "done" },
    ]);
    const [first, second] = ollama.chatRequests().slice(before);
    assert.equal(first.path, "/api/chat");
    assert.deepEqual([first.body.model, first.body.stream !== false], ["qwen-fake", true]);
    assert.deepEqual(first.body.tools.map((t) => t.function.name), ["test_fetch"]);
    const [asked, answered] = second.body.messages.slice(-2);
    assert.deepEqual(asked.tool_calls.map((c) => [c.function.name, c.function.arguments]), [["test_fetch", { url }]], "arguments go back as an object");
    assert.deepEqual([answered.role, answered.content], ["tool", "fetched 200: ok o"]);
    const rows = await getJson(srv.base, `/api/chat_session/${session_id}`);
    assert.deepEqual(rows.map((m) => [m.role, m.tool_call_id ?? null]), [
      ["user", null],
      ["assistant", null],
      ["tool", call.id],
      ["assistant", null],
    ]);
  });
});
