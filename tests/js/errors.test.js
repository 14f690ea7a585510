"use strict";
// Engine.IO error answers: the JSON bodies for polling requests and the refusals of WebSocket requests.

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const net = require("node:net");
const { startTarget } = require("./lib/target");
const { RawWs, pollSession, reachedServer, request, withTimeout, wsUrl } = require("./lib/wire");

let target;
before(async () => {
  target = await startTarget();
});
after(async () => {
  await target.cleanup();
});

const E = {
  transport: { code: 0, message: "Transport unknown" },
  sid: { code: 1, message: "Session ID unknown" },
  method: { code: 2, message: "Bad handshake method" },
  bad: { code: 3, message: "Bad request" },
  version: { code: 5, message: "Unsupported protocol version" },
};

describe("polling error table", { concurrency: true }, () => {
  const rows = [
    ["unknown transport", "GET", "/socket.io/?EIO=4&transport=carrier-pigeon", E.transport],
    ["missing transport", "GET", "/socket.io/?EIO=4", E.transport],
    ["webtransport is not offered", "GET", "/socket.io/?EIO=4&transport=webtransport", E.transport],
    ["unknown sid on GET", "GET", "/socket.io/?EIO=4&transport=polling&sid=AAAAAAAAAAAAAAAAAAAA", E.sid],
    ["unknown sid on POST", "POST", "/socket.io/?EIO=4&transport=polling&sid=AAAAAAAAAAAAAAAAAAAA", E.sid],
    ["handshake by POST", "POST", "/socket.io/?EIO=4&transport=polling", E.method],
    ["handshake by PUT", "PUT", "/socket.io/?EIO=4&transport=polling", E.method],
    ["EIO=3", "GET", "/socket.io/?EIO=3&transport=polling", E.version],
    ["EIO=5", "GET", "/socket.io/?EIO=5&transport=polling", E.version],
    ["missing EIO", "GET", "/socket.io/?transport=polling", E.version],
    ["websocket transport without Upgrade", "GET", "/socket.io/?EIO=4&transport=websocket", E.bad],
  ];
  for (const [label, method, path, expected] of rows) {
    it(`${label} → 400 ${JSON.stringify(expected)}`, async () => {
      const res = await request(target.base, { method, path, body: method === "GET" ? undefined : "40" });
      assert.equal(res.status, 400);
      assert.match(res.headers["content-type"] || "", /^application\/json/);
      assert.deepEqual(res.json(), expected);
    });
  }

  it("a second GET while one is held is refused and ends the session", async () => {
    const { sid } = await pollSession(target.base);
    const first = request(target.base, { path: `/socket.io/?EIO=4&transport=polling&sid=${sid}`, timeout: 8000 });
    await reachedServer(target.base, first);
    const second = await request(target.base, { path: `/socket.io/?EIO=4&transport=polling&sid=${sid}` });
    assert.equal(second.status, 400);
    const held = await first;
    assert.equal(held.status, 200);
    assert.ok(held.text.split("\x1e").includes("1"), `held GET should be closed, got ${JSON.stringify(held.text)}`);
    const after = await request(target.base, { path: `/socket.io/?EIO=4&transport=polling&sid=${sid}` });
    assert.deepEqual(after.json(), E.sid);
  });
});

describe("WebSocket refusals", { concurrency: true }, () => {
  const rows = [
    ["unknown sid", { sid: "AAAAAAAAAAAAAAAAAAAA" }],
    ["EIO=3", { EIO: "3" }],
    ["missing EIO", { EIO: "" }],
  ];
  for (const [label, query] of rows) {
    it(`${label}: refused with HTTP 400 before any 101`, async () => {
      const q = { ...query };
      let url = wsUrl(target.base, q);
      if (q.EIO === "") url = url.replace("EIO=&", "");
      const ws = new RawWs(url);
      try {
        const err = await withTimeout(ws.opened.then(() => null, (e) => e), 5000, "WebSocket refusal");
        assert.ok(err, "the WebSocket was accepted");
        assert.equal(err.status, 400);
      } finally {
        ws.terminate();
      }
    });
  }

  it("an upgrade request to a path outside /socket.io/ is not served as Engine.IO", async () => {
    const status = await new Promise((resolve, reject) => {
      const sock = net.connect(target.port, "127.0.0.1");
      sock.setTimeout(5000, () => sock.destroy(new Error("timeout")));
      sock.on("error", reject);
      let buf = "";
      sock.on("data", (d) => {
        buf += d.toString("latin1");
        if (buf.includes("\r\n")) {
          resolve(Number(buf.split(" ")[1]));
          sock.destroy();
        }
      });
      sock.on("end", () => resolve(Number(buf.split(" ")[1]) || 0));
      sock.write(
        `GET /elsewhere/?EIO=4&transport=websocket HTTP/1.1\r\nHost: 127.0.0.1:${target.port}\r\n` +
          "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n" +
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
      );
    });
    assert.notEqual(status, 101);
  });
});
