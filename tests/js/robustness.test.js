"use strict";
// Reserved event names and malformed packets from a client never take the server down or disturb other
// clients, and nothing the server sends is something socket.io-client would reject.

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startTarget, targetKind } = require("./lib/target");
const {
  broadcast,
  connectedClient,
  pingBarrier,
  pollGet,
  pollSession,
  pollPost,
  request,
  splitPayload,
  wsSession,
} = require("./lib/wire");

const RESERVED = ["connect", "connect_error", "disconnect", "disconnecting", "newListener", "removeListener"];
const KNOWN_SERVER_EVENTS = new Set(["connected", "pong", "session_update", "init_done"]);

let target;
let observer;
before(async () => {
  target = await startTarget();
  observer = await connectedClient(target.base, { transports: ["websocket"] });
});
after(async () => {
  observer.socket.close();
  await target.cleanup();
});

// The server must be alive, healthy, and still serving the untouched observer client.
async function assertServerFine(label) {
  target.assertAlive();
  const health = await request(target.base, { path: "/api/health" });
  assert.equal(health.status, 200, label);
  assert.equal(health.json().ok, true, label);
  await pingBarrier(observer);
  assert.deepEqual(observer.rec.disconnects, [], label);
}

// A frame the raw client sends, then an ordinary ping: either the session answers it or the server
// closed the session. Both are acceptable; hanging or crashing is not.
async function sendThenProbe(ws, frame) {
  ws.send(frame);
  ws.send('42["ping","probe"]');
  const outcome = await Promise.race([
    ws.closed.then(() => "closed"),
    ws.nextMatching((m) => m === '42["pong","probe"]', 5000, `probe after ${frame}`).then(() => "answered"),
  ]);
  return outcome;
}

// Every Socket.IO packet the raw client received must pass socket.io-client's own validation.
function assertValidServerPackets(messages) {
  for (const m of messages) {
    if (typeof m !== "string" || !m.startsWith("42")) continue;
    const data = JSON.parse(m.slice(m.search(/[[{]/)));
    assert.ok(Array.isArray(data) && typeof data[0] === "string", `bad event packet ${m}`);
    assert.ok(!RESERVED.includes(data[0]), `server emitted reserved name ${data[0]}`);
  }
}

describe("reserved event names from a client", { concurrency: true }, () => {
  for (const name of RESERVED) {
    it(`42["${name}"] over WebSocket is survived`, async () => {
      const { ws, seen } = await wsSession(target.base);
      try {
        const frames = [];
        ws.ws.on("message", (d, bin) => !bin && frames.push(d.toString()));
        const outcome = await sendThenProbe(ws, `42${JSON.stringify([name, { x: 1 }])}`);
        assert.ok(["closed", "answered"].includes(outcome));
        assertValidServerPackets([...seen, ...frames]);
      } finally {
        ws.terminate();
      }
      await assertServerFine(name);
    });
  }

  it("reserved names over polling are survived", async () => {
    for (const name of RESERVED) {
      const { sid } = await pollSession(target.base);
      const res = await pollPost(target.base, sid, `42${JSON.stringify([name])}`);
      assert.ok([200, 400].includes(res.status), `${name}: ${res.status}`);
    }
    await assertServerFine("polling reserved names");
  });
});

describe("malformed packets from a client", { concurrency: true }, () => {
  const frames = [
    ["truncated JSON", '42["ping",{"a":'],
    ["bare event type", "42"],
    ["event data not an array", '42{"a":1}'],
    ["event name not a string", "42[{}]"],
    ["empty event array", "42[]"],
    ["unknown Socket.IO type", '49["x"]'],
    ["unknown Engine.IO type", "x"],
    ["empty message", ""],
    ["non-ASCII garbage", "4\u00ff\u0000\u{1f4a5}"],
    ["ack for nothing", '43999["x"]'],
    ["binary event whose attachments never come", '452-["ping",{"_placeholder":true,"num":0}]'],
    ["placeholder outside any binary packet", '42["ping",{"_placeholder":true,"num":7}]'],
    ["unknown namespace", "40/nowhere,"],
    ["connect again", "40"],
    ["client ping (v3 style)", "2"],
    ["huge ack id", '4299999999999999999999["ping",1]'],
  ];
  for (const [label, frame] of frames) {
    it(`${label}: the server stays up`, async () => {
      const { ws } = await wsSession(target.base);
      try {
        const outcome = await sendThenProbe(ws, frame);
        assert.ok(["closed", "answered"].includes(outcome));
      } finally {
        ws.terminate();
      }
      await assertServerFine(label);
    });
  }

  it("a binary WebSocket frame with no announcing packet is survived", async () => {
    const { ws } = await wsSession(target.base);
    try {
      const outcome = await sendThenProbe(ws, Buffer.from([0, 1, 2, 255]));
      assert.ok(["closed", "answered"].includes(outcome));
    } finally {
      ws.terminate();
    }
    await assertServerFine("binary frame");
  });

  it("garbage polling bodies are survived", async () => {
    for (const body of ["abc", "42[", "\x1e\x1e", "4\x1e", "b!!!notbase64", "1x"]) {
      const { sid } = await pollSession(target.base);
      const res = await pollPost(target.base, sid, body);
      assert.ok([200, 400].includes(res.status), `${JSON.stringify(body)}: ${res.status}`);
    }
    await assertServerFine("polling garbage");
  });
});

// The reference peer parses any depth and answers; this server bounds nesting at 64 and refuses more.
const SKIP_PEER = targetKind() === "peer" ? "the reference peer has no nesting bound" : false;

describe("deeply nested event arguments", { concurrency: true, skip: SKIP_PEER }, () => {
  const nested = {
    array: (n) => "[".repeat(n) + "]".repeat(n),
    object: (n) => '{"a":'.repeat(n) + "1" + "}".repeat(n),
  };
  // An answer that echoes the nesting back means the event was accepted.
  const isNestedPong = (m) => typeof m === "string" && (m.startsWith('42["pong",[[') || m.startsWith('42["pong",{"a":{'));
  for (const depth of [1000, 100000]) {
    for (const [shape, build] of Object.entries(nested)) {
      const packet = `42["ping",${build(depth)}]`;
      it(`${shape} nested ${depth} deep over WebSocket is refused`, async () => {
        const { ws } = await wsSession(target.base);
        const frames = [];
        ws.ws.on("message", (d, bin) => !bin && frames.push(d.toString()));
        try {
          const outcome = await sendThenProbe(ws, packet);
          assert.ok(["closed", "answered"].includes(outcome));
          assert.ok(!frames.some(isNestedPong), "the nested event was answered");
        } finally {
          ws.terminate();
        }
        await assertServerFine(`${shape} ${depth} over WebSocket`);
      });
      it(`${shape} nested ${depth} deep over polling is refused`, async () => {
        const { sid } = await pollSession(target.base);
        const post = await pollPost(target.base, sid, packet, { timeout: 10000 });
        assert.ok([200, 400].includes(post.status), `POST answered ${post.status}`);
        const get = await pollGet(target.base, sid);
        assert.ok(get.status === 400 || !splitPayload(get.text).some(isNestedPong), "the nested event was answered");
        await assertServerFine(`${shape} ${depth} over polling`);
      });
    }
  }
});

describe("what the server emits", () => {
  it("only known event names reach a client, and it was never dropped for a parse error", async () => {
    await broadcast(target.base, "s", null, { type: "done" });
    await pingBarrier(observer);
    const names = new Set(observer.rec.events.map((e) => e.name));
    for (const n of names) assert.ok(KNOWN_SERVER_EVENTS.has(n), `unexpected event ${n}`);
    assert.ok(names.has("session_update"));
    assert.deepEqual(observer.rec.disconnects, []);
  });
});
