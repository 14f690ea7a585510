// Many sessions streaming at once from one model service: each gets exactly its own deltas, in
// order, and its own rows; nothing is lost, duplicated or crossed between sessions.
import assert from "node:assert/strict";
import { test } from "node:test";
import { assertEnding, getJson, newSession, startChatServer, user } from "./chat_support.mjs";
import { waitFor } from "./harness.mjs";

const SESSIONS = 50;
const PIECES = 20;

test(`${SESSIONS} concurrent sessions each receive all their deltas in order and store their rows once`, async () => {
  const chat = await startChatServer();
  try {
    const { fake, srv, ev } = chat;
    const pieces = (k) => Array.from({ length: PIECES }, (_, i) => `s${k}.${i} `);
    // The model request says which session it serves through its user text.
    fake.onRequest((body) => {
      const k = Number(/^count for (\d+)$/.exec(body.messages.at(-1).content)?.[1]);
      return Number.isInteger(k) ? { text: pieces(k), gapMs: 2 } : undefined;
    });
    const sessions = Array.from({ length: SESSIONS }, (_, k) => ({ k, session_id: newSession(`many-${k}`) }));
    const answers = await Promise.all(sessions.map(({ k, session_id }) => chat.start({ session_id, messages: [user(`count for ${k}`)] })));
    answers.forEach((a, k) => assert.deepEqual([a.status, a.json], [200, { status: "accepted", session_id: sessions[k].session_id }], `session ${k}`));
    await waitFor(() => sessions.every(({ session_id }) => ev.of(session_id).some((e) => e.type === "done")), 90000, "every session's done");

    const calls = fake.chatRequests();
    const concurrent = Math.max(...calls.map((r) => calls.filter((q) => q.at <= r.at && r.at < q.endedAt).length));
    assert.ok(concurrent > 1, `the model streams overlapped in time (at most ${concurrent} at once)`);
    for (const { k, session_id } of sessions) {
      const events = ev.of(session_id);
      assertEnding(events);
      assert.deepEqual(events.filter((e) => e.type === "delta").map((e) => e.text), pieces(k), `deltas of session ${k}`);
      const rows = await getJson(srv.base, `/api/chat_session/${session_id}`);
      assert.deepEqual(rows.map((m) => [m.role, m.content]), [
        ["user", `count for ${k}`],
        ["assistant", pieces(k).join("")],
      ], `rows of session ${k}`);
      assert.equal((await getJson(srv.base, `/api/chat_status/${session_id}`)).status, "completed", `status of session ${k}`);
    }
    assert.equal(fake.chatRequests().length, SESSIONS, "one model call per session");
  } finally {
    await chat.stop();
  }
});
