"use strict";
// The parts of the HTTP shell the realtime clients and the desktop shell depend on: the health answer
// and the UI entry page with its no-cache headers.

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { startTarget } = require("./lib/target");
const { request } = require("./lib/wire");

let target;
before(async () => {
  // "true" is not the one accepted spelling, and an empty version counts as unset
  target = await startTarget({ env: { IS_PACKAGED: "true", CONTENT_SERVER_VERSION: "" } });
});
after(async () => {
  await target.cleanup();
});

const NO_CACHE = {
  "cache-control": "no-store, no-cache, must-revalidate, max-age=0",
  pragma: "no-cache",
  expires: "0",
};

describe("HTTP shell", { concurrency: true }, () => {
  it("/api/health has exactly the seven keys", async () => {
    const before = Math.floor(Date.now() / 1000);
    const res = await request(target.base, { path: "/api/health" });
    const after = Math.floor(Date.now() / 1000);
    assert.equal(res.status, 200);
    assert.match(res.headers["content-type"], /^application\/json/);
    const body = res.json();
    assert.deepEqual(Object.keys(body).sort(), ["isPackaged", "ok", "pid", "ts", "uiDistDir", "userDataDir", "version"]);
    assert.equal(body.ok, true);
    assert.ok(Number.isInteger(body.ts) && body.ts >= before && body.ts <= after, `ts ${body.ts}`);
    assert.equal(body.pid, target.proc.pid);
    assert.equal(body.version, null);
    assert.equal(body.uiDistDir, target.uiDir);
    assert.equal(body.userDataDir, target.userDataDir);
    assert.equal(body.isPackaged, false);
  });

  for (const p of ["/", "/some/client/route"]) {
    it(`GET ${p} answers index.html with the no-cache headers`, async () => {
      const res = await request(target.base, { path: p });
      assert.equal(res.status, 200);
      assert.equal(res.text, fs.readFileSync(path.join(target.uiDir, "index.html"), "utf8"));
      for (const [k, v] of Object.entries(NO_CACHE)) assert.equal(res.headers[k], v, k);
    });
  }
});
