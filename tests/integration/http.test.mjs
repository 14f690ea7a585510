// The HTTP application as the desktop shell and the browser see it, through the real binary.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { makeUiDir, parseRaw, rawRequest, startServer, tempDir } from "./harness.mjs";

const NO_CACHE = {
  "cache-control": "no-store, no-cache, must-revalidate, max-age=0",
  pragma: "no-cache",
  expires: "0",
};

function assertNoCache(headers) {
  for (const [k, v] of Object.entries(NO_CACHE)) assert.equal(headers.get(k), v, k);
}

// node's fetch refuses to send a custom Host; http.request does not.
function request(port, { method = "GET", path: p = "/", headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, method, path: p, headers, agent: false }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
    });
    req.on("error", reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

describe("health", () => {
  const cases = [
    { name: "defaults", env: { CONTENT_SERVER_VERSION: undefined, IS_PACKAGED: undefined }, version: null, packaged: false },
    { name: "empty version, packaged true", env: { CONTENT_SERVER_VERSION: "", IS_PACKAGED: "true" }, version: null, packaged: false },
    { name: "version set, packaged 1", env: { CONTENT_SERVER_VERSION: "1.4.2", IS_PACKAGED: "1" }, version: "1.4.2", packaged: true },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const srv = await startServer({ env: c.env });
      try {
        const r = await fetch(`${srv.base}/api/health`);
        assert.equal(r.status, 200);
        const body = await r.json();
        assert.deepEqual(Object.keys(body), ["ok", "ts", "pid", "version", "uiDistDir", "userDataDir", "isPackaged"]);
        assert.equal(body.ok, true);
        assert.ok(Number.isInteger(body.ts) && Math.abs(body.ts - Date.now() / 1000) < 30);
        assert.equal(body.pid, srv.proc.pid);
        assert.equal(body.version, c.version);
        assert.equal(body.uiDistDir, srv.uiDir);
        assert.equal(body.userDataDir, srv.dataDir);
        assert.equal(body.isPackaged, c.packaged);
      } finally {
        await srv.stop();
      }
    });
  }
});

describe("ui hosting", () => {
  let srv;
  let outside;
  before(async () => {
    const ui = makeUiDir();
    outside = tempDir("vellorin-outside-");
    fs.writeFileSync(path.join(outside, "secret.txt"), "top secret");
    fs.symlinkSync(path.join(outside, "secret.txt"), path.join(ui, "leak.txt"));
    fs.symlinkSync(outside, path.join(ui, "assets", "out"));
    srv = await startServer({ uiDir: ui });
  });
  after(async () => srv && (await srv.stop()));

  test("index.html for /, client routes and unmatched /api GETs", async () => {
    for (const p of ["/", "/canvas/abc", "/settings", "/api/not-a-route", "/api/canvas/x/y/z", "/assets"]) {
      const r = await fetch(srv.base + p);
      assert.equal(r.status, 200, p);
      assert.equal(await r.text(), "<!doctype html><title>vellorin</title>", p);
      assert.match(r.headers.get("content-type"), /^text\/html/, p);
      assertNoCache(r.headers);
    }
  });

  test("forced types whatever the case of the name", async () => {
    const cases = [
      ["/app.mjs", "application/javascript"],
      ["/APP.JS", "application/javascript"],
      ["/mod.WASM", "application/wasm"],
      ["/assets/index-abc.js", "application/javascript"],
      ["/assets/style.CSS", "text/css"],
      ["/assets/logo.png", "image/png"],
      ["/favicon.svg", "image/svg+xml"],
    ];
    for (const [p, type] of cases) {
      const r = await fetch(srv.base + p);
      assert.equal(r.status, 200, p);
      assert.equal(r.headers.get("content-type").split(";")[0], type, p);
      assertNoCache(r.headers);
    }
    assert.equal((await fetch(srv.base + "/assets/style.CSS")).headers.get("content-type"), "text/css");
  });

  test("a missing asset is a plain 404", async () => {
    const r = await fetch(srv.base + "/assets/missing.js");
    assert.equal(r.status, 404);
    assert.deepEqual(await r.json(), { detail: "Not Found" });
    assert.equal(r.headers.get("cache-control"), null);
  });

  test("traversal and symlink escapes answer 404", async () => {
    for (const target of ["/../secret.txt", "/%2e%2e/secret.txt", "/a/../../secret.txt", "/leak.txt", "/assets/out/secret.txt", "/assets/../../secret.txt"]) {
      const res = parseRaw(await rawRequest(srv.port, `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n`));
      assert.equal(res.status, 404, target);
      assert.ok(!res.body.includes("top secret"), target);
    }
  });

  test("byte ranges and HEAD on files", async () => {
    const r = await fetch(srv.base + "/clip.mp4", { headers: { Range: "bytes=100-199" } });
    assert.equal(r.status, 206);
    assert.equal(r.headers.get("content-range"), "bytes 100-199/10000");
    assert.equal((await r.arrayBuffer()).byteLength, 100);
    const tail = await fetch(srv.base + "/clip.mp4", { headers: { Range: "bytes=-10" } });
    assert.equal(tail.status, 206);
    assert.equal((await tail.arrayBuffer()).byteLength, 10);
    const bad = await fetch(srv.base + "/clip.mp4", { headers: { Range: "bytes=20000-" } });
    assert.equal(bad.status, 416);
    assert.equal(bad.headers.get("content-range"), "bytes */10000");
    const head = await request(srv.port, { method: "HEAD", path: "/clip.mp4" });
    assert.equal(head.status, 200);
    assert.equal(head.headers["content-length"], "10000");
    assert.equal(head.headers["accept-ranges"], "bytes");
    assert.equal(head.body, "");
  });

  test("large files arrive whole and in ranges", async () => {
    const want = fs.readFileSync(path.join(srv.uiDir, "big.bin"));
    const whole = Buffer.from(await (await fetch(srv.base + "/big.bin")).arrayBuffer());
    assert.ok(whole.equals(want));
    const r = await fetch(srv.base + "/big.bin", { headers: { Range: "bytes=1000000-2999999" } });
    assert.equal(r.status, 206);
    assert.ok(Buffer.from(await r.arrayBuffer()).equals(want.subarray(1000000, 3000000)));
  });

  test("keep-alive serves several requests on one connection", async () => {
    const text = await rawRequest(
      srv.port,
      "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\nGET /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
    );
    assert.equal(text.match(/HTTP\/1.1 200 OK/g).length, 2);
  });
});

describe("security baseline", () => {
  let srv;
  before(async () => (srv = await startServer({ env: { VELLORIN_ALLOWED_ORIGINS: "https://shell.example.com" } })));
  after(async () => srv && (await srv.stop()));

  test("only loopback Host names are served", async () => {
    const cases = [
      ["127.0.0.1", 200],
      [`localhost:${srv.port}`, 200],
      ["[::1]:1", 200],
      ["evil.example", 400],
      [`evil.example:${srv.port}`, 400],
      ["localhost.evil.example", 400],
    ];
    for (const [host, status] of cases) {
      const r = await request(srv.port, { path: "/api/health", headers: { Host: host } });
      assert.equal(r.status, status, host);
    }
    const none = parseRaw(await rawRequest(srv.port, "GET /api/health HTTP/1.0\r\n\r\n"));
    assert.equal(none.status, 400);
  });

  test("state-changing requests from foreign origins are refused", async () => {
    const cases = [
      ["POST", "http://evil.example", 403],
      ["DELETE", "http://evil.example", 403],
      ["POST", "http://localhost:5173", 405],  // allowed through; no such POST route
      ["POST", "https://shell.example.com", 405],
      ["POST", undefined, 405],
      ["GET", "http://evil.example", 200],  // reads are same-origin-protected by the browser
    ];
    for (const [method, origin, status] of cases) {
      const headers = origin ? { Origin: origin } : {};
      const r = await request(srv.port, { method, path: "/api/health", headers });
      assert.equal(r.status, status, `${method} ${origin}`);
      if (status === 403) assert.deepEqual(JSON.parse(r.body), { detail: "Origin not allowed" });
    }
  });

  test("listens on 127.0.0.1 only", async () => {
    for (const host of ["127.0.0.2", "::1"]) {
      await assert.rejects(
        () =>
          new Promise((resolve, reject) => {
            const s = net.connect(srv.port, host);
            s.on("connect", () => {
              s.destroy();
              resolve();
            });
            s.on("error", reject);
          }),
        host,
      );
    }
  });

  test("an oversized body answers 413", async () => {
    const res = parseRaw(
      await rawRequest(srv.port, "POST /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 999999999999\r\n\r\nxx"),
    );
    assert.equal(res.status, 413);
  });
});

test("a missing index.html answers 500", async () => {
  const ui = tempDir("vellorin-empty-ui-");
  const srv = await startServer({ uiDir: ui });
  try {
    const r = await fetch(srv.base + "/");
    assert.equal(r.status, 500);
    assert.deepEqual(await r.json(), { detail: "Internal Server Error" });
    assert.equal((await fetch(srv.base + "/some/route")).status, 500);
  } finally {
    await srv.stop();
  }
});

test("--help prints the option's help text", async () => {
  const { execFileSync } = await import("node:child_process");
  const { BIN } = await import("./harness.mjs");
  const out = execFileSync(BIN, ["--help"]).toString();
  assert.match(out, /--port PORT\s+Port to run the server on/);
});

test("declared bodies answer 422 with the field-level shape", async () => {
  const srv = await startServer({ env: { VELLORIN_TEST_HOOKS: "1" } });
  try {
    const post = (body, type = "application/json") =>
      fetch(`${srv.base}/api/__test/broadcast`, { method: "POST", headers: { "Content-Type": type }, body });
    const missing = await post(JSON.stringify({ event: { type: "done" } }));
    assert.equal(missing.status, 422);
    assert.deepEqual(await missing.json(), {
      detail: [{ type: "missing", loc: ["body", "session_id"], msg: "Field required", input: { event: { type: "done" } } }],
    });
    const mistyped = await post(JSON.stringify({ session_id: 7, event: [] }));
    assert.equal(mistyped.status, 422);
    const detail = (await mistyped.json()).detail;
    assert.deepEqual(
      detail.map((d) => [d.type, d.loc, d.input]),
      [
        ["string_type", ["body", "session_id"], 7],
        ["dict_type", ["body", "event"], []],
      ],
    );
    const broken = await post("{not json");
    assert.equal(broken.status, 422);
    assert.equal((await broken.json()).detail[0].type, "json_invalid");
    const ok = await post(JSON.stringify({ session_id: "s1", canvas_id: null, event: { type: "done" } }));
    assert.equal(ok.status, 200);
  } finally {
    await srv.stop();
  }
});
