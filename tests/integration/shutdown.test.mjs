// SIGTERM while saves are in flight: the process exits 0 within its drain bound, every save that
// was answered 200 is in the database on the next start, and the sanitizers report nothing.
import { test } from "node:test";
import assert from "node:assert/strict";
import { startServer, waitFor } from "./harness.mjs";

const CANVASES = 60;
const DRAIN_BOUND_MS = 5000;

async function post(base, path, body) {
  const r = await fetch(base + path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  return r.status;
}

test("SIGTERM during a burst of canvas saves loses no answered save", async () => {
  const srv = await startServer();
  // Not srv.stop(): that would send a second signal, which means "exit at once".
  const exited = new Promise((resolve) => srv.proc.once("exit", (code, signal) => resolve({ code, signal })));
  for (let i = 0; i < CANVASES; i++) {
    assert.equal(await post(srv.base, "/api/canvas/create_empty", { canvas_id: `c${i}`, name: `C${i}` }), 200);
  }
  // Large enough documents that some saves are still being written when the signal lands.
  const filler = "x".repeat(256 * 1024);
  let answeredSoFar = 0;
  const saves = Array.from({ length: CANVASES }, (_, i) =>
    post(srv.base, `/api/canvas/c${i}/save`, { data: { elements: [{ id: `e${i}`, filler }], files: {} }, thumbnail: `t${i}` })
      .catch(() => 0)
      .finally(() => answeredSoFar++),
  );
  // Signal once the first save is answered: the rest are still on their way or being written.
  await waitFor(() => answeredSoFar > 0, 20000, "the first save to be answered");
  const signalled = Date.now();
  srv.proc.kill("SIGTERM");
  const statuses = await Promise.all(saves);
  const exit = await exited;
  const took = Date.now() - signalled;
  assert.deepEqual(exit, { code: 0, signal: null }, srv.output());
  assert.ok(took < DRAIN_BOUND_MS + 3000, `exit took ${took} ms`);
  assert.doesNotMatch(srv.output(), /AddressSanitizer|runtime error:|LeakSanitizer/);

  const answered = statuses.flatMap((s, i) => (s === 200 ? [i] : []));
  assert.ok(answered.length > 0, "no save was answered before the stop");
  const again = await startServer({ userDataDir: srv.dataDir, uiDir: srv.uiDir });
  try {
    for (const i of answered) {
      const doc = await (await fetch(`${again.base}/api/canvas/c${i}`)).json();
      assert.equal(doc.data?.elements?.[0]?.id, `e${i}`, `save ${i} was answered 200 but is not stored`);
    }
  } finally {
    await again.stop();
  }
});
