"use strict";
// Ordering under load: 200 events each way, on each transport, arrive complete and in order.

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startTarget } = require("./lib/target");
const { broadcast, connectedClient } = require("./lib/wire");

const N = 200;
let target;
before(async () => {
  target = await startTarget();
});
after(async () => {
  await target.cleanup();
});

for (const [name, opts] of [
  ["polling", { transports: ["polling"] }],
  ["WebSocket", { transports: ["websocket"] }],
  ["default upgrade", {}],
]) {
  describe(`burst over ${name}`, () => {
    it(`${N} broadcasts reach every client in order with the flat payload`, async () => {
      const a = await connectedClient(target.base, opts);
      const b = await connectedClient(target.base, opts);
      try {
        // fired back to back, without waiting for the clients, so events pile up in the send queues
        for (let i = 0; i < N; i++) {
          await broadcast(target.base, "burst-session", i % 2 ? "canvas-1" : null, { type: "delta", text: `t${i}`, seq: i });
        }
        for (const c of [a, b]) {
          await c.rec.until(() => c.rec.named("session_update").length >= N, 10000, "all session updates");
          const got = c.rec.named("session_update").map((e) => e.args);
          assert.equal(got.length, N);
          got.forEach((args, i) => {
            assert.equal(args.length, 1);
            assert.equal(
              JSON.stringify(args[0]),
              JSON.stringify({ canvas_id: i % 2 ? "canvas-1" : null, session_id: "burst-session", type: "delta", text: `t${i}`, seq: i }),
            );
          });
        }
      } finally {
        a.socket.close();
        b.socket.close();
      }
    });

    it(`${N} client pings emitted at once are answered in order`, async () => {
      const a = await connectedClient(target.base, opts);
      try {
        const before = a.rec.events.length;
        for (let i = 0; i < N; i++) a.socket.emit("ping", { seq: i, pad: "p".repeat(i) });
        await a.rec.until(() => a.rec.events.length - before >= N, 10000, "all pongs");
        const got = a.rec.events.slice(before);
        assert.equal(got.length, N);
        got.forEach((e, i) => assert.deepEqual(e, { name: "pong", args: [{ seq: i, pad: "p".repeat(i) }] }));
      } finally {
        a.socket.close();
      }
    });
  });
}
