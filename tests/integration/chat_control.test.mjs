// Control of a running chat: the busy answer, cancellation of a streaming model call and of a
// tool in progress (the connection is dropped at once), and the run time limit.
import assert from "node:assert/strict";
import { performance } from "node:perf_hooks";
import { after, before, describe, test } from "node:test";
import { assertEnding, getJson, newSession, postJson, startChatServer, TEST_FETCH, user } from "./chat_support.mjs";
import { waitFor } from "./harness.mjs";

const BUSY = {
  detail: { error_code: "session_busy", message: "当前会话仍有请求在处理中，请等待完成后重试，或新建聊天再试。" },
};
// The bound on how long a cancelled transfer may stay connected after the cancel answer.
const CLOSE_BOUND_MS = 100;

describe("busy sessions and cancellation", () => {
  let chat;
  before(async () => (chat = await startChatServer()));
  after(() => chat?.stop());

  // Cancels the session's run; answers the moment the cancel answer arrived.
  async function cancel(session_id) {
    const r = await postJson(chat.srv.base, `/api/cancel/${session_id}`, {});
    const answeredAt = performance.now();
    assert.deepEqual([r.status, r.json], [200, { status: "cancelled" }]);
    return answeredAt;
  }

  test("a streaming run is busy, is cancelled at once, and the session is free again", async () => {
    const { fake, srv, ev } = chat;
    const session_id = newSession("cancel");
    fake.script({ text: ["partial"], hang: true });
    const accepted = await chat.start({ session_id, messages: [user("a long answer")] });
    assert.deepEqual(accepted.json, { status: "accepted", session_id });
    await waitFor(() => ev.of(session_id).some((e) => e.type === "delta"), 10000, "the first delta");
    const modelCall = fake.chatRequests().at(-1);

    const busy = await chat.start({ session_id, messages: [user("again")] });
    assert.deepEqual([busy.status, busy.json], [409, BUSY], "the busy answer");
    assert.equal(fake.chatRequests().at(-1), modelCall, "a refused request reaches no model");

    const answeredAt = await cancel(session_id);
    await waitFor(() => modelCall.closedAt !== null, 5000, "the model connection to close");
    const lag = modelCall.closedAt - answeredAt;
    assert.ok(modelCall.aborted, "the stream was cut, not finished");
    assert.ok(lag <= CLOSE_BOUND_MS, `the model connection closed ${lag.toFixed(1)} ms after the cancel answer`);

    const events = await ev.untilDone(session_id);
    assertEnding(events);
    assert.deepEqual(events.filter((e) => e.type === "delta").map((e) => e.text), ["partial"]);
    assert.equal((await getJson(srv.base, `/api/chat_status/${session_id}`)).status, "cancelled");
    const again = await postJson(srv.base, `/api/cancel/${session_id}`, {});
    assert.deepEqual(again.json, { status: "not_found_or_done" });
    const rows = await getJson(srv.base, `/api/chat_session/${session_id}`);
    assert.deepEqual(rows.map((m) => [m.role, m.content]), [["user", "a long answer"]], "what was stored before the cancel stays");

    fake.script({ text: ["back"] });
    const next = await chat.run({ session_id, messages: [user("a long answer"), user("short now")] });
    assertEnding(next.events);
    assert.equal((await getJson(srv.base, `/api/chat_status/${session_id}`)).status, "completed");
  });

  test("cancelling while a tool runs drops the tool's own request too", async () => {
    const { fake, srv, ev } = chat;
    const session_id = newSession("cancel-tool");
    const url = fake.toolUrl("stuck", 60000);
    fake.script({ toolCalls: [{ id: "call_stuck", name: "test_fetch", args: [`{"url":${JSON.stringify(url)}}`] }] });
    const toolsBefore = fake.toolRequests().length;
    await chat.start({ session_id, messages: [user("fetch forever")], tool_list: TEST_FETCH });
    const call = await waitFor(() => fake.toolRequests()[toolsBefore], 10000, "the tool's request");
    const answeredAt = await cancel(session_id);
    await waitFor(() => call.closedAt !== null, 5000, "the tool's connection to close");
    assert.ok(call.aborted, "the tool request was abandoned");
    assert.ok(call.closedAt - answeredAt <= CLOSE_BOUND_MS, `the tool connection closed ${(call.closedAt - answeredAt).toFixed(1)} ms after the cancel answer`);
    assertEnding(await ev.untilDone(session_id));
    assert.equal((await getJson(srv.base, `/api/chat_status/${session_id}`)).status, "cancelled");
  });

  test("a model that never stops calling tools is ended by the step limit with an error", async () => {
    const { fake, srv, ev } = chat;
    const session_id = newSession("runaway");
    const url = fake.toolUrl("again", 0);
    const before = fake.chatRequests().length;
    fake.onRequest((body, rec) => ({ toolCalls: [{ id: `call_loop_${rec.id}`, name: "test_fetch", args: [JSON.stringify({ url })] }] }));
    try {
      await chat.start({ session_id, messages: [user("loop")], tool_list: TEST_FETCH });
      const events = await ev.untilDone(session_id, 30000);
      const error = events.find((e) => e.type === "error");
      assert.ok(error?.error && error.error_code, `the run ends with an error naming the limit: ${JSON.stringify(error)}`);
      assertEnding(events, error.error_code);
      const calls = fake.chatRequests().length - before;
      assert.ok(calls > 1 && calls <= 200, `${calls} model calls before the limit`);
      assert.equal((await getJson(srv.base, `/api/chat_status/${session_id}`)).status, "failed");
    } finally {
      fake.onRequest(null);
    }
  });

  test("an empty session id is never busy; cancelling an unknown session finds nothing", async () => {
    const { fake, srv } = chat;
    assert.deepEqual((await postJson(srv.base, "/api/cancel/nobody-here", {})).json, { status: "not_found_or_done" });
    assert.deepEqual(await getJson(srv.base, "/api/chat_status/nobody-here"), { session_id: "nobody-here", status: "not_found" });
    fake.script({ text: ["a"], gapMs: 200 }, { text: ["b"], gapMs: 200 });
    const answers = await Promise.all([chat.start({ session_id: "", messages: [user("1")] }), chat.start({ session_id: "", messages: [user("2")] })]);
    assert.deepEqual(answers.map((a) => [a.status, a.json]), [
      [200, { status: "accepted", session_id: "" }],
      [200, { status: "accepted", session_id: "" }],
    ]);
    await waitFor(() => chat.ev.of("").filter((e) => e.type === "done").length === 2, 15000, "both runs of the empty session to end");
  });
});

test("a run past CHAT_RUN_TIMEOUT_SEC ends with the time-out error and status timed_out", async () => {
  const chat = await startChatServer({ env: { CHAT_RUN_TIMEOUT_SEC: "1" } });
  try {
    const session_id = newSession("timeout");
    chat.fake.script({ text: ["slow"], hang: true });
    const { events, requests } = await chat.run({ session_id, messages: [user("take your time")] });
    const error = assertEnding(events, "runtime_timeout");
    assert.equal(error.error, "Chat run timed out after 1s.");
    const status = await getJson(chat.srv.base, `/api/chat_status/${session_id}`);
    assert.deepEqual([status.status, status.error_code, status.error_message], ["timed_out", "runtime_timeout", "Chat run timed out after 1s."]);
    await waitFor(() => requests[0].closedAt !== null, 5000, "the timed-out model connection to close");
  } finally {
    await chat.stop();
  }
});
