// The fake model service the chat tests and the chat benchmark drive: if its wire form were wrong,
// every chat test would test the wrong thing. Needs no server binary.
import assert from "node:assert/strict";
import { performance } from "node:perf_hooks";
import { after, before, describe, test } from "node:test";
import { startFakeModelService } from "../fakes/fake_model_service.mjs";
import { waitFor } from "./harness.mjs";

const post = (url, body, signal) =>
  fetch(url, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body), signal });

// The `data:` payloads of a server-sent event stream, [DONE] included.
const sseData = (text) =>
  text
    .split("\n\n")
    .filter(Boolean)
    .map((ev) => ev.replace(/^data: /, ""));

describe("fake OpenAI-compatible service", () => {
  let fake;
  before(async () => (fake = await startFakeModelService({ flavor: "openai" })));
  after(() => fake.stop());

  test("a turn streams text, then each tool call by index, then the finish and [DONE]", async () => {
    const cases = [
      {
        name: "text and one call",
        turn: { text: ["Hel", "lo"], toolCalls: [{ id: "c1", name: "write_plan", args: ['{"steps"', ":[]}"] }] },
        deltas: [
          { role: "assistant", content: "" },
          { content: "Hel" },
          { content: "lo" },
          { tool_calls: [{ index: 0, id: "c1", type: "function", function: { name: "write_plan", arguments: "" } }] },
          { tool_calls: [{ index: 0, function: { arguments: '{"steps"' } }] },
          { tool_calls: [{ index: 0, function: { arguments: ":[]}" } }] },
          {},
        ],
        finish: "tool_calls",
      },
      {
        name: "two calls interleaved",
        turn: { interleave: true, toolCalls: [{ id: "a", name: "x", args: ["{", "}"] }, { id: "b", name: "y", args: ["{}"] }] },
        deltas: [
          { role: "assistant", content: "" },
          { tool_calls: [{ index: 0, id: "a", type: "function", function: { name: "x", arguments: "" } }] },
          { tool_calls: [{ index: 1, id: "b", type: "function", function: { name: "y", arguments: "" } }] },
          { tool_calls: [{ index: 0, function: { arguments: "{" } }] },
          { tool_calls: [{ index: 1, function: { arguments: "{}" } }] },
          { tool_calls: [{ index: 0, function: { arguments: "}" } }] },
          {},
        ],
        finish: "tool_calls",
      },
      { name: "plain text", turn: { text: ["a"], gapMs: 2 }, deltas: [{ role: "assistant", content: "" }, { content: "a" }, {}], finish: "stop" },
    ];
    for (const c of cases) {
      fake.script(c.turn);
      const r = await post(`${fake.baseUrl}/chat/completions`, { model: "m", stream: true, messages: [] });
      assert.equal(r.status, 200, c.name);
      assert.match(r.headers.get("content-type"), /^text\/event-stream/, c.name);
      const data = sseData(await r.text());
      assert.equal(data.at(-1), "[DONE]", c.name);
      const chunks = data.slice(0, -1).map((d) => JSON.parse(d));
      assert.deepEqual(chunks.map((ch) => ch.choices[0].delta), c.deltas, c.name);
      assert.equal(chunks.at(-1).choices[0].finish_reason, c.finish, c.name);
      const rec = fake.chatRequests().at(-1);
      assert.equal(rec.body.model, "m", c.name);
      assert.deepEqual(rec.chunkSentAt.map((s) => s.text).filter((t) => t !== null), c.turn.text ?? [], c.name);
    }
  });

  test("error statuses, non-streamed answers, the model list and the default refusal", async () => {
    fake.script({ status: 401, body: { error: { message: "Incorrect API key provided", code: "invalid_api_key" } } });
    let r = await post(`${fake.baseUrl}/chat/completions`, { stream: true });
    assert.equal(r.status, 401);
    assert.equal((await r.json()).error.code, "invalid_api_key");

    fake.script({ text: ["x", "y"] }, { content: [{ type: "text", text: "parts" }] });
    for (const want of ["xy", [{ type: "text", text: "parts" }]]) {
      r = await post(`${fake.baseUrl}/chat/completions`, { stream: false });
      assert.deepEqual((await r.json()).choices[0].message, { role: "assistant", content: want });
    }
    assert.deepEqual((await (await fetch(`${fake.baseUrl}/models`)).json()).data.map((m) => m.id), ["gpt-fake"]);
    r = await post(`${fake.baseUrl}/chat/completions`, { stream: true });
    assert.equal(r.status, 500, "an unscripted request is refused loudly");
    await r.text();

    fake.onRequest((body) => ({ text: [`echo ${body.messages[0].content}`] }));
    r = await post(`${fake.baseUrl}/chat/completions`, { stream: true, messages: [{ role: "user", content: "hi" }] });
    assert.match(await r.text(), /"echo hi"/);
    fake.onRequest(null);
  });

  test("a held stream and a slow tool call record when their client went away", async () => {
    fake.script({ text: ["a"], hang: true });
    const ac = new AbortController();
    const r = await post(`${fake.baseUrl}/chat/completions`, { stream: true }, ac.signal);
    const reader = r.body.getReader();
    await reader.read();
    const rec = fake.chatRequests().at(-1);
    await new Promise((res) => setTimeout(res, 20));
    assert.equal(rec.closedAt, null, "a held stream stays open");
    const cancelledAt = performance.now();
    ac.abort();
    await reader.read().catch(() => {});
    await waitFor(() => rec.closedAt !== null, 2000, "the fake to see the close");
    assert.ok(rec.aborted && rec.closedAt >= cancelledAt);

    const t = await fetch(fake.toolUrl("slow", 30));
    assert.equal(await t.text(), "ok slow");
    const [tool] = fake.toolRequests();
    assert.ok(tool.endedAt - tool.at >= 25 && !tool.aborted);
  });
});

test("fake Ollama streams JSON lines with whole tool calls, and answers non-streamed calls", async () => {
  const fake = await startFakeModelService({ flavor: "ollama", models: ["qwen-fake"] });
  try {
    fake.script({ text: ["Hel", "lo"], toolCalls: [{ name: "write_plan", args: ['{"steps":', "[]}"] }] }, { text: ["whole"] });
    let r = await post(`${fake.baseUrl}/api/chat`, { model: "qwen-fake", messages: [] });
    assert.match(r.headers.get("content-type"), /ndjson/);
    const lines = (await r.text()).trim().split("\n").map((l) => JSON.parse(l));
    assert.deepEqual(
      lines.map((l) => [l.message.content, l.message.tool_calls ?? null, l.done]),
      [
        ["Hel", null, false],
        ["lo", null, false],
        ["", [{ function: { name: "write_plan", arguments: { steps: [] } } }], false],
        ["", null, true],
      ],
    );
    assert.equal(lines.at(-1).done_reason, "stop");
    r = await post(`${fake.baseUrl}/api/chat`, { model: "qwen-fake", stream: false, messages: [] });
    assert.deepEqual(await r.json(), { model: "qwen-fake", created_at: new Date(0).toISOString(), message: { role: "assistant", content: "whole" }, done: true, done_reason: "stop" });
    assert.equal((await (await fetch(`${fake.baseUrl}/api/tags`)).json()).models[0].name, "qwen-fake");
  } finally {
    await fake.stop();
  }
});
