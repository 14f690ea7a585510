// Local data through the real binary: durability of canvas saves, start-up with broken files,
// a database that cannot be opened, and the files a first start creates.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { BIN, freePort, makeUiDir, startServer, tempDir } from "./harness.mjs";

const json = (body) => ({ method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
const mode = (file) => fs.statSync(file).mode & 0o777;

describe("local data", () => {
  test("a canvas save that answered 200 survives a kill -9 right after it", async () => {
    const dataDir = tempDir("vellorin-data-");
    const uiDir = makeUiDir();
    let srv = await startServer({ userDataDir: dataDir, uiDir });
    try {
      assert.equal((await fetch(`${srv.base}/api/canvas/create_empty`, json({ canvas_id: "k9", name: "Kill" }))).status, 200);
      const doc = { elements: [{ id: "e1", type: "image", fileId: "im_1" }], files: {}, big: "x".repeat(2_000_000) };
      for (let round = 0; round < 3; round++) {
        doc.round = round;
        const saved = await fetch(`${srv.base}/api/canvas/k9/save`, json({ data: doc, thumbnail: `thumb ${round}` }));
        assert.equal(saved.status, 200);
        assert.deepEqual(await saved.json(), { id: "k9" });
        const { signal } = await srv.kill9();
        assert.equal(signal, "SIGKILL");
        srv = await startServer({ userDataDir: dataDir, uiDir });
        const back = await (await fetch(`${srv.base}/api/canvas/k9`)).json();
        assert.equal(back.data.round, round);
        assert.equal(back.data.big.length, doc.big.length);
        const listed = await (await fetch(`${srv.base}/api/canvas/list`)).json();
        assert.equal(listed.find((c) => c.id === "k9").thumbnail, `thumb ${round}`);
      }
    } finally {
      await srv.stop();
    }
  });

  test("malformed config.toml and settings.json never stop the start and stay until a save replaces them", async () => {
    const dataDir = tempDir("vellorin-data-");
    const configText = '[qwen\napi_key = "sk-never-printed-1234"\n';
    const settingsText = '{"proxy": "sk-never-printed-5678';
    fs.writeFileSync(path.join(dataDir, "config.toml"), configText);
    fs.writeFileSync(path.join(dataDir, "settings.json"), settingsText);
    const srv = await startServer({ userDataDir: dataDir });
    try {
      const settings = await (await fetch(`${srv.base}/api/settings`)).json();
      assert.equal(settings.proxy, "system");
      assert.equal(fs.readFileSync(path.join(dataDir, "config.toml"), "utf8"), configText);
      assert.equal(fs.readFileSync(path.join(dataDir, "settings.json"), "utf8"), settingsText);

      const saved = await (await fetch(`${srv.base}/api/settings`, json({ proxy: "no_proxy" }))).json();
      assert.equal(saved.status, "success");
      const file = path.join(dataDir, "settings.json");
      assert.equal(JSON.parse(fs.readFileSync(file, "utf8")).proxy, "no_proxy");
      assert.equal(mode(file), 0o600);
      assert.equal(fs.readFileSync(path.join(dataDir, "config.toml"), "utf8"), configText);
      assert.ok(!srv.output().includes("sk-never-printed"), "a key reached the log");
    } finally {
      await srv.stop();
    }
  });

  test("a first start creates the database, config.toml and settings.json, the files owner-only", async () => {
    const dataDir = path.join(tempDir("vellorin-data-"), "nested", "user_data");
    const srv = await startServer({ userDataDir: dataDir });
    try {
      assert.deepEqual(await (await fetch(`${srv.base}/api/settings/exists`)).json(), { exists: true });
      const canvases = await (await fetch(`${srv.base}/api/canvas/list`)).json();
      assert.deepEqual(canvases.map((c) => [c.id, c.name]), [["default", "默认画布"]]);
      assert.ok(fs.existsSync(path.join(dataDir, "vellorin.db")));
      for (const name of ["config.toml", "settings.json"]) assert.equal(mode(path.join(dataDir, name)), 0o600, name);
    } finally {
      await srv.stop();
    }
  });

  test("a database that cannot be opened stops the start with a message and a non-zero exit", async () => {
    const dataDir = tempDir("vellorin-data-");
    fs.writeFileSync(path.join(dataDir, "vellorin.db"), Buffer.alloc(8192, 0x78));
    const port = await freePort();
    const proc = spawn(BIN, ["--port", String(port)], {
      env: { ...process.env, USER_DATA_DIR: dataDir, UI_DIST_DIR: makeUiDir() },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let stderr = "";
    proc.stderr.on("data", (d) => (stderr += d));
    const timer = setTimeout(() => proc.kill("SIGKILL"), 20000);
    const code = await new Promise((resolve) => proc.once("exit", (c) => resolve(c)));
    clearTimeout(timer);
    assert.notEqual(code, 0);
    assert.notEqual(code, null, "the server had to be killed: it did not stop by itself");
    assert.match(stderr, /vellorin\.db/);
    await assert.rejects(fetch(`http://127.0.0.1:${port}/api/health`));
  });
});
