// What the chat test files share: the server under test configured for a fake model service, a
// Socket.IO client collecting its events, one chat run from request to "done", and the check of
// how a run ends.
import assert from "node:assert/strict";
import { startFakeModelService } from "../fakes/fake_model_service.mjs";
import { connectEvents, startServer, tempDir, writeOpenAiConfig } from "./harness.mjs";

let seq = 0;
export const newSession = (label) => `chat-${label}-${process.pid}-${++seq}`;
// An event without its envelope, for comparing sequences.
export const bare = ({ canvas_id, session_id, ...rest }) => rest;
export const user = (content) => ({ role: "user", content });
export const TEST_FETCH = [{ id: "test_fetch", provider: "system" }];

export async function postJson(base, route, body) {
  const r = await fetch(`${base}${route}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: typeof body === "string" ? body : JSON.stringify(body),
  });
  const text = await r.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = text;
  }
  return { status: r.status, json };
}
export const getJson = async (base, route) => (await fetch(`${base}${route}`)).json();

// Every run ends with at most one error and exactly one "done", last. Returns the error event.
export function assertEnding(events, errorCode = null) {
  const types = events.map((e) => e.type);
  assert.equal(types.filter((t) => t === "done").length, 1, `one done: ${types}`);
  assert.equal(types.at(-1), "done", `done comes last: ${types}`);
  const errors = events.filter((e) => e.type === "error");
  if (errorCode === null) {
    assert.deepEqual(errors, [], "no error event");
  } else {
    assert.equal(errors.length, 1, `one error event: ${types}`);
    assert.equal(types.at(-2), "error", "the error comes right before done");
    assert.equal(errors[0].error_code, errorCode, `error_code of ${JSON.stringify(errors[0])}`);
  }
  return errors[0];
}

// A fake OpenAI-compatible service, the server with the test tool and a key for that provider in
// its config.toml, and an event client on it.
export async function startChatServer({ env = {} } = {}) {
  const fake = await startFakeModelService({ flavor: "openai" });
  const dataDir = tempDir("vellorin-chat-");
  writeOpenAiConfig(dataDir, fake.baseUrl);
  let srv;
  let ev;
  try {
    srv = await startServer({ userDataDir: dataDir, env: { VELLORIN_TEST_HOOKS: "1", ...env } });
    ev = await connectEvents(srv.base);
  } catch (e) {
    await srv?.stop();
    await fake.stop();
    throw e;
  }
  const textModel = { provider: "openai", model: "gpt-fake", url: fake.baseUrl };
  return {
    fake,
    srv,
    ev,
    textModel,
    // Posts one chat turn (defaults filled) and answers {status, json} without waiting for the run.
    start: (body) => postJson(srv.base, "/api/chat", { canvas_id: "canvas-1", text_model: textModel, tool_list: [], ...body }),
    // Runs one chat turn to its "done"; returns its events and the model requests it made.
    async run(body, timeoutMs = 15000) {
      const before = fake.chatRequests().length;
      const from = ev.of(body.session_id).length;
      const r = await this.start(body);
      assert.equal(r.status, 200, `POST /api/chat: ${JSON.stringify(r.json)}`);
      assert.deepEqual(r.json, { status: "accepted", session_id: body.session_id });
      const events = await ev.untilDone(body.session_id, timeoutMs, from);
      return { events, requests: fake.chatRequests().slice(before) };
    },
    async stop() {
      ev.close();
      await srv.stop();
      await fake.stop();
    },
  };
}
