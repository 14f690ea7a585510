"use strict";
// session_update payload shape, live delivery, and the replay of recent terminal events to new clients.
// The cases share one server and build on its replay buffer, so they run in this order.

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startTarget } = require("./lib/target");
const { broadcast, client, connectedClient, pingBarrier } = require("./lib/wire");

let target;
before(async () => {
  target = await startTarget();
});
after(async () => {
  await target.cleanup();
});

// A new client's events up to a barrier pong: everything the server sent it on connect.
async function eventsOnConnect(opts = {}) {
  const c = client(target.base, opts);
  c.socket.connect();
  await c.rec.until(() => c.rec.named("connected").length > 0, 5000, "connected");
  await pingBarrier(c);
  c.socket.close();
  return c.rec.events.filter((e) => e.name !== "pong");
}

const asJson = (events) => events.map((e) => JSON.stringify([e.name, ...e.args]));

describe("replay of terminal events", { concurrency: false }, () => {
  it("a client connecting after done, error, render result and delta gets the three terminal ones, oldest first, right after connected", async () => {
    const render = {
      type: "ostrel_render_result",
      tool_call_id: "call_1",
      workflow_name: "upscale",
      base_image_url: "/api/file/a.png",
      result_image_url: "/api/file/b.png",
      result_image_urls: ["/api/file/b.png"],
      mime_type: "image/png",
      width: 64,
      height: 32,
      filename: "b.png",
    };
    await broadcast(target.base, "s1", null, { type: "done" });
    await broadcast(target.base, "s1", "c1", { type: "error", error: "boom", error_code: "invalid_api_key" });
    await broadcast(target.base, "s2", "c2", render);
    await broadcast(target.base, "s1", null, { type: "delta", text: "not replayed" });

    for (const opts of [{ transports: ["polling"] }, { transports: ["websocket"] }]) {
      const events = await eventsOnConnect(opts);
      assert.deepEqual(asJson(events), [
        JSON.stringify(["connected", { status: "connected" }]),
        JSON.stringify(["session_update", { canvas_id: null, session_id: "s1", type: "done" }]),
        JSON.stringify([
          "session_update",
          { canvas_id: "c1", session_id: "s1", type: "error", error: "boom", error_code: "invalid_api_key" },
        ]),
        JSON.stringify(["session_update", { canvas_id: "c2", session_id: "s2", ...render }]),
      ]);
    }
  });

  it("connected clients get every event live, deltas included, with event keys replacing the envelope ones in place", async () => {
    const a = await connectedClient(target.base, { transports: ["websocket"] });
    const b = await connectedClient(target.base, { transports: ["polling"] });
    try {
      const sent = [
        [["s3", null, { type: "delta", text: "hi" }], { canvas_id: null, session_id: "s3", type: "delta", text: "hi" }],
        [
          ["s3", null, { type: "tool_call_progress", tool_call_id: "call_9", session_id: "inner", update: "" }],
          { canvas_id: null, session_id: "inner", type: "tool_call_progress", tool_call_id: "call_9", update: "" },
        ],
        [
          ["s3", "outer", { type: "tool_call", canvas_id: "inner-canvas", id: "x", name: "n", arguments: "{}" }],
          { canvas_id: "inner-canvas", session_id: "s3", type: "tool_call", id: "x", name: "n", arguments: "{}" },
        ],
      ];
      const starts = [a, b].map((c) => c.rec.events.length);
      for (const [args] of sent) await broadcast(target.base, ...args);
      for (const [i, c] of [a, b].entries()) {
        await c.rec.until(() => c.rec.events.length - starts[i] >= sent.length, 5000, "live events");
        assert.deepEqual(
          asJson(c.rec.events.slice(starts[i])),
          sent.map(([, payload]) => JSON.stringify(["session_update", payload])),
        );
      }
    } finally {
      a.socket.close();
      b.socket.close();
    }
    // none of those types is remembered: the replay is still the three terminal events
    const events = await eventsOnConnect({ transports: ["websocket"] });
    assert.deepEqual(
      events.slice(1).map((e) => e.args[0].type),
      ["done", "error", "ostrel_render_result"],
    );
  });

  it("after 60 more terminal events a new client gets exactly the last 50, oldest first", async () => {
    const types = ["done", "error", "ostrel_render_result"];
    for (let i = 0; i < 60; i++) {
      await broadcast(target.base, `s-${i}`, null, { type: types[i % 3], seq: i });
    }
    for (const opts of [{ transports: ["websocket"] }, { transports: ["polling"] }]) {
      const events = await eventsOnConnect(opts);
      assert.equal(events[0].name, "connected");
      const replay = events.slice(1);
      assert.ok(replay.every((e) => e.name === "session_update"));
      assert.deepEqual(
        replay.map((e) => e.args[0].seq),
        Array.from({ length: 50 }, (_, i) => i + 10),
      );
      assert.deepEqual(replay[0].args[0], { canvas_id: null, session_id: "s-10", type: "error", seq: 10 });
    }
  });
});
