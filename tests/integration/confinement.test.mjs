// Paths from requests stay inside their roots (the workspace, the UI build and its assets) through
// the real binary: dangling links, links to folders, NUL bytes, over-long components and "..";
// workspace files that would block a pool thread; the folders the server creates.
// Each table checks afterwards that nothing was created or served outside.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { makeUiDir, parseRaw, rawRequest, startServer, tempDir, waitFor } from "./harness.mjs";

const LONG = "A".repeat(300);
const NUL = "\u0000";

async function post(srv, p, body) {
  const r = await fetch(srv.base + p, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  const text = await r.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {}
  return { status: r.status, text, json };
}

// Every file below `dir`, with its content, links listed as links.
function snapshot(dir) {
  const out = {};
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isSymbolicLink()) out[path.relative(dir, p)] = `-> ${fs.readlinkSync(p)}`;
      else if (e.isDirectory()) walk(p);
      else out[path.relative(dir, p)] = fs.readFileSync(p, "latin1");
    }
  };
  walk(dir);
  return out;
}

// The user-data files beside the workspace; the database's own journal files come and go.
const outsideWorkspace = (data) => Object.keys(snapshot(data)).filter((k) => !k.startsWith("workspace/") && !k.startsWith("vellorin.db")).sort();

describe("workspace confinement", () => {
  let srv;
  let outside;
  let before_outside;
  let before_data;
  const ws = (...p) => path.join(srv.dataDir, "workspace", ...p);

  before(async () => {
    outside = tempDir("vellorin-outside-");
    fs.writeFileSync(path.join(outside, "secret.txt"), "secret");
    const data = tempDir("vellorin-data-");
    fs.mkdirSync(path.join(data, "workspace", "docs"), { recursive: true });
    fs.writeFileSync(path.join(data, "workspace", "docs", "a.md"), "keep");
    fs.symlinkSync(path.join(outside, "new.txt"), path.join(data, "workspace", "dangling"));
    fs.symlinkSync(outside, path.join(data, "workspace", "dirlink"));
    srv = await startServer({ userDataDir: data });
    before_outside = snapshot(outside);
    before_data = outsideWorkspace(data);
  });
  after(async () => srv && (await srv.stop()));

  // Per target: what each operation is given. Renames move docs/a.md to `title`.
  const targets = [
    { name: "a dangling link", path: "dangling", dir: "dangling", title: "../dangling" },
    { name: "a link to a folder", path: "dirlink/secret.txt", dir: "dirlink", title: "../dirlink/moved.md" },
    { name: "a NUL byte", path: `docs/a.md${NUL}.txt`, dir: `docs${NUL}x`, title: `b${NUL}.md`, status: 400 },
    { name: "a 300-character component", path: `dirlink/${LONG}/../secret.txt`, dir: `dirlink/${LONG}/..`, title: `../dirlink/${LONG}/../moved.md` },
    { name: "..", path: "../escape.md", dir: "../escape", title: "../../escape.md" },
  ];
  const operations = [
    { name: "create", call: (s, t) => post(s, "/api/create_file", { rel_dir: t.dir }), refused: (r) => r.status === 500 },
    { name: "write", call: (s, t) => post(s, "/api/update_file", { path: t.path, content: "pwned" }), refused: (r) => r.status === 200 && typeof r.json.error === "string" && !("success" in r.json) },
    { name: "read", call: (s, t) => post(s, "/api/read_file", { path: t.path }), refused: (r) => r.status === 200 && typeof r.json.error === "string" && !("content" in r.json) },
    { name: "rename", call: (s, t) => post(s, "/api/rename_file", { old_path: "docs/a.md", new_title: t.title }), refused: (r) => r.status === 200 && typeof r.json.error === "string" && !("success" in r.json) },
    { name: "rename from", call: (s, t) => post(s, "/api/rename_file", { old_path: t.path, new_title: "inside.md" }), refused: (r) => r.status === 200 && typeof r.json.error === "string" && !("success" in r.json) },
  ];
  for (const op of operations) {
    for (const t of targets) {
      test(`${op.name} through ${t.name} is refused`, async () => {
        const r = await op.call(srv, t);
        if (t.status) assert.equal(r.status, t.status, r.text);
        else assert.ok(op.refused(r), `${r.status} ${r.text}`);
        assert.ok(!r.text.includes("secret\""), r.text);
      });
    }
  }

  test("afterwards nothing outside changed and the document is intact", () => {
    assert.deepEqual(snapshot(outside), before_outside);
    assert.deepEqual(outsideWorkspace(srv.dataDir), before_data);
    assert.equal(fs.readFileSync(ws("docs", "a.md"), "utf8"), "keep");
    assert.ok(!fs.existsSync(ws("inside.md")));
  });

  test("update_file without content or with null is refused in the body; read_file of a folder too", async () => {
    for (const body of [{ path: "docs/a.md" }, { path: "docs/a.md", content: null }]) {
      const r = await post(srv, "/api/update_file", body);
      assert.equal(r.status, 200, r.text);
      assert.equal(typeof r.json.error, "string");
      assert.equal(r.json.path, "docs/a.md");
    }
    assert.equal(fs.readFileSync(ws("docs", "a.md"), "utf8"), "keep");
    const folder = await post(srv, "/api/read_file", { path: "docs" });
    assert.equal(folder.status, 200);
    assert.equal(typeof folder.json.error, "string");
    assert.ok(!("content" in folder.json));
  });

  test("browsing refuses a NUL with 400 and skips dangling links among media", async () => {
    for (const p of [
      `/api/serve_file?file_path=${encodeURIComponent(`/etc/passwd${NUL}.png`)}`,
      `/api/get_file_info?file_path=${encodeURIComponent(`/etc/passwd${NUL}.png`)}`,
      `/api/browse_filesystem?path=${encodeURIComponent(`/etc${NUL}/x`)}`,
      `/api/get_media_files?path=${encodeURIComponent(`${outside}${NUL}`)}`,
      `/api/get_file_thumbnail?file_path=${encodeURIComponent(`/etc/passwd${NUL}.png`)}`,
      `/api/list_files_in_dir?rel_path=${encodeURIComponent(`docs${NUL}`)}`,
    ]) {
      const r = await fetch(srv.base + p);
      const text = await r.text();
      assert.equal(r.status, 400, `${p}: ${text}`);
      assert.ok(!text.includes("root:"), text);
    }
    const media = tempDir("vellorin-media-");
    fs.writeFileSync(path.join(media, "real.png"), "png");
    fs.symlinkSync(path.join(media, "gone.png"), path.join(media, "broken.png"));
    const r = await fetch(`${srv.base}/api/get_media_files?path=${encodeURIComponent(media)}`);
    assert.equal(r.status, 200);
    assert.deepEqual((await r.json()).map((m) => m.name), ["real.png"]);
  });
});

describe("UI and /assets confinement", () => {
  let srv;
  let outside;
  before(async () => {
    outside = tempDir("vellorin-outside-");
    fs.writeFileSync(path.join(outside, "secret.txt"), "outside secret");
    const ui = makeUiDir();
    fs.symlinkSync(outside, path.join(ui, "out"));
    fs.symlinkSync(outside, path.join(ui, "assets", "out"));
    srv = await startServer({ uiDir: ui });
  });
  after(async () => srv && (await srv.stop()));

  // Sent raw: a client's URL parser would fold "%2e%2e" before the server ever saw it.
  const rows = [
    { name: "a link out", path: "out/secret.txt", status: 404 },
    { name: "a link out plus a long component", path: `out/${LONG}/%2e%2e/secret.txt`, status: 404 },
    { name: "a long component then ..", path: `${LONG}/%2e%2e/out/secret.txt`, status: 404 },
    { name: "a NUL", path: "index.html%00.js", status: 400 },
    { name: "a NUL before a link out", path: "out%00/secret.txt", status: 400 },
  ];
  for (const prefix of ["/", "/assets/"]) {
    for (const row of rows) {
      test(`${prefix} with ${row.name} answers ${row.status}`, async () => {
        const r = parseRaw(await rawRequest(srv.port, `GET ${prefix}${row.path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n`));
        assert.equal(r.status, row.status, r.body);
        assert.ok(!r.body.includes("outside secret"));
      });
    }
  }

  test("files inside are still served", async () => {
    assert.equal((await fetch(`${srv.base}/app.mjs`)).status, 200);
    assert.equal((await fetch(`${srv.base}/assets/index-abc.js`)).status, 200);
    assert.equal(fs.readFileSync(path.join(outside, "secret.txt"), "utf8"), "outside secret");
    assert.deepEqual(fs.readdirSync(outside), ["secret.txt"]);
  });
});

describe("blocking workspace files and a stuck launcher", () => {
  let srv;
  let pids;
  let stuck;
  const launcherPids = () => (fs.existsSync(pids) ? fs.readFileSync(pids, "utf8").split("\n").filter(Boolean).map(Number) : []);
  const procState = (pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1][0];
    } catch {
      return null; // gone: reaped
    }
  };
  before(async () => {
    const bin = tempDir("vellorin-launcher-");
    pids = path.join(bin, "pids");
    stuck = path.join(bin, "stuck");
    fs.writeFileSync(stuck, "");
    // A file manager that never exits while the marker is there; it notes its pid so the test
    // can end it.
    const launcher = path.join(bin, "stuck-open");
    fs.writeFileSync(launcher, `#!/bin/sh\necho $$ >> '${pids}'\n[ -e '${stuck}' ] && exec sleep 600\nexit 0\n`, { mode: 0o700 });
    const data = tempDir("vellorin-data-");
    fs.mkdirSync(path.join(data, "workspace"), { recursive: true });
    execFileSync("mkfifo", [path.join(data, "workspace", "pipe")]);
    srv = await startServer({ userDataDir: data, env: { VELLORIN_FILE_MANAGER: launcher } });
  });
  after(async () => {
    for (const pid of launcherPids()) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {}
    }
    if (srv) await srv.stop();
  });

  test("FIFO reads and launchers that never exit leave /api/canvas answering", async () => {
    const reads = Array.from({ length: 8 }, () => post(srv, "/api/read_file", { path: "pipe" }));
    const opens = Array.from({ length: 6 }, () => post(srv, "/api/open_folder_in_explorer", { path: srv.dataDir }));
    // Generous bound: the pool is free, so this is one database read.
    const list = await fetch(`${srv.base}/api/canvas/list`, { signal: AbortSignal.timeout(10000) });
    assert.equal(list.status, 200);
    for (const r of await Promise.all(reads)) {
      assert.equal(r.status, 200);
      assert.equal(typeof r.json.error, "string", r.text);
    }
    for (const r of await Promise.all(opens)) {
      assert.equal(r.status, 200, r.text);
      assert.deepEqual(r.json, { success: true, message: "Folder opened in system explorer" });
    }
    assert.equal(launcherPids().length, 6);
    assert.equal((await fetch(`${srv.base}/api/canvas/list`, { signal: AbortSignal.timeout(10000) })).status, 200);
  });

  test("launchers that outlived their request are reaped by a later call", async () => {
    const left = launcherPids();
    for (const pid of left) process.kill(pid, "SIGKILL");
    await waitFor(() => left.every((pid) => procState(pid) === "Z"), 10000, "the killed launchers to end");
    fs.unlinkSync(stuck);
    const r = await post(srv, "/api/open_folder_in_explorer", { path: srv.dataDir });
    assert.deepEqual(r.json, { success: true, message: "Folder opened in system explorer" });
    assert.deepEqual(left.map(procState), left.map(() => null));
  });
});

describe("folders the server creates", () => {
  test("the workspace and the media folder are owner-only", async () => {
    const srv = await startServer();
    try {
      assert.equal((await post(srv, "/api/create_file", { rel_dir: "notes" })).status, 200);
      assert.equal((await fetch(`${srv.base}/api/settings/my_assets_dir_path`)).status, 200);
      for (const d of ["workspace", "workspace/notes", "files"]) {
        assert.equal(fs.statSync(path.join(srv.dataDir, d)).mode & 0o777, 0o700, d);
      }
    } finally {
      await srv.stop();
    }
  });
});
