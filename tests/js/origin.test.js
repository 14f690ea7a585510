"use strict";
// Who may talk to the server: loopback Host names only; Socket.IO from no Origin, loopback origins on
// any port, or the configured extra origins, with CORS headers for those; everything else refused.

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startTarget } = require("./lib/target");
const { RawWs, eioPath, pollHandshake, pollPost, request, withTimeout, wsUrl } = require("./lib/wire");

const EXTRA = "https://app.vellorin.test";
let target;
before(async () => {
  target = await startTarget({ env: { VELLORIN_ALLOWED_ORIGINS: `${EXTRA}, http://desk.vellorin.test:8080` } });
});
after(async () => {
  await target.cleanup();
});

const ALLOWED = [
  "http://127.0.0.1:5173",
  "http://127.0.0.1",
  "http://localhost:3000",
  "https://localhost:8443",
  "http://[::1]:8080",
  EXTRA,
  "http://desk.vellorin.test:8080",
];
const FOREIGN = [
  "https://evil.test",
  "http://localhost.evil.test",
  "http://127.0.0.1.evil.test:5173",
  "http://evil.test:3000",
  "null",
  "http://app.vellorin.test",
  "https://app.vellorin.test:444",
  "https://app.vellorin.test.evil.test",
  "http://desk.vellorin.test",
  "file://",
];

function assertCors(res, origin) {
  assert.equal(res.headers["access-control-allow-origin"], origin);
  assert.equal(res.headers["access-control-allow-credentials"], "true");
  assert.ok(/(^|,\s*)origin(\s*,|$)/i.test(res.headers.vary || ""), `Vary should list Origin, got ${res.headers.vary}`);
}

async function wsOutcome(headers) {
  const ws = new RawWs(wsUrl(target.base), { headers });
  try {
    await withTimeout(ws.opened, 5000, "WebSocket handshake");
    const first = await ws.next(5000, "open packet");
    return { opened: true, first };
  } catch (e) {
    return { opened: false, status: e.status };
  } finally {
    ws.terminate();
  }
}

describe("Origin on the Socket.IO endpoint", { concurrency: true }, () => {
  it("no Origin: polling and WebSocket accepted, no CORS headers", async () => {
    const { res } = await pollHandshake(target.base);
    assert.equal(res.headers["access-control-allow-origin"], undefined);
    const ws = await wsOutcome({});
    assert.ok(ws.opened && ws.first.startsWith("0{"));
  });

  for (const origin of ALLOWED) {
    it(`allowed ${origin}: accepted on both transports with CORS headers on every polling answer`, async () => {
      const headers = { Origin: origin };
      const { res, open } = await pollHandshake(target.base, { headers });
      assertCors(res, origin);
      const post = await pollPost(target.base, open.sid, "40", { headers });
      assert.equal(post.text, "ok");
      assertCors(post, origin);
      const err = await request(target.base, { path: eioPath({ sid: "no-such-session" }), headers });
      assert.equal(err.status, 400);
      assertCors(err, origin);
      const ws = await wsOutcome(headers);
      assert.ok(ws.opened, `WebSocket refused with ${ws.status}`);
      assert.ok(ws.first.startsWith("0{"));
    });
  }

  for (const origin of FOREIGN) {
    it(`foreign ${origin}: refused on both transports`, async () => {
      const res = await request(target.base, { path: eioPath({}), headers: { Origin: origin } });
      assert.equal(res.status, 403);
      assert.deepEqual(res.json(), { code: 4, message: "Forbidden" });
      assert.notEqual(res.headers["access-control-allow-origin"], origin);
      assert.notEqual(res.headers["access-control-allow-origin"], "*");
      const ws = await wsOutcome({ Origin: origin });
      assert.equal(ws.opened, false);
      assert.equal(ws.status, 403);
    });
  }

  it("preflight for an allowed origin is answered without a handshake", async () => {
    for (const path of [eioPath({}), eioPath({ sid: "whatever" })]) {
      const res = await request(target.base, {
        method: "OPTIONS",
        path,
        headers: {
          Origin: "http://localhost:5173",
          "Access-Control-Request-Method": "POST",
          "Access-Control-Request-Headers": "x-custom, content-type",
        },
      });
      assert.equal(res.status, 204);
      assertCors(res, "http://localhost:5173");
      const methods = (res.headers["access-control-allow-methods"] || "").split(",").map((m) => m.trim());
      for (const m of ["GET", "POST"]) assert.ok(methods.includes(m), `${m} missing from ${methods}`);
      assert.equal(res.headers["access-control-allow-headers"].replace(/\s/g, ""), "x-custom,content-type");
      assert.ok(!res.text.startsWith("0{"), "OPTIONS must not open a session");
    }
  });

  it("preflight for a foreign origin grants nothing", async () => {
    const res = await request(target.base, {
      method: "OPTIONS",
      path: eioPath({}),
      headers: { Origin: "https://evil.test", "Access-Control-Request-Method": "POST" },
    });
    assert.equal(res.headers["access-control-allow-origin"], undefined);
    assert.ok(!res.text.startsWith("0{"));
  });
});

describe("Host header", { concurrency: true }, () => {
  const good = (port) => [`127.0.0.1:${port}`, `localhost:${port}`, `[::1]:${port}`, "localhost", "localhost:1", "127.0.0.1"];
  const bad = ["evil.test", "evil.test:80", "127.0.0.1.evil.test", "localhost.evil.test:1234", "10.0.0.1", "[::2]:80"];

  it("loopback Host names on any port are served", async () => {
    for (const host of good(target.port)) {
      const res = await request(target.base, { path: "/api/health", headers: { Host: host } });
      assert.equal(res.status, 200, host);
      const hs = await request(target.base, { path: eioPath({}), headers: { Host: host } });
      assert.equal(hs.status, 200, host);
      assert.ok(hs.text.startsWith("0{"), host);
    }
  });

  for (const host of bad) {
    it(`Host ${JSON.stringify(host)} is refused on HTTP, polling and WebSocket`, async () => {
      for (const path of ["/api/health", "/", eioPath({})]) {
        const res = await request(target.base, { path, headers: { Host: host } });
        assert.ok([400, 403, 421].includes(res.status), `${path}: ${res.status}`);
        assert.ok(!res.text.startsWith("0{"));
      }
      const ws = await wsOutcome({ Host: host });
      assert.equal(ws.opened, false);
    });
  }
});
