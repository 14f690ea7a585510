// Deeply nested JSON bodies through the real binary: every route that reads a JSON body answers
// 4xx, the server keeps serving, and the files it keeps do not grow out of proportion.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { startServer } from "./harness.mjs";

// Every route registered with a JSON body (the router registrations, test hooks included), with
// the member the nesting goes into: a field the route reads where one takes any value, else one
// it does not declare at all.
const ROUTES = [
  ["POST", "/api/config", "qwen"],
  ["POST", "/api/config/test", "models"],
  ["POST", "/api/config/test-model", "x"],
  ["POST", "/api/settings", "x"],
  ["POST", "/api/settings/proxy", "proxy"],
  ["POST", "/api/settings/my_assets_dir_path", "path"],
  ["POST", "/api/canvas/create_empty", "x"],
  ["POST", "/api/canvas/default/save", "data"],
  ["POST", "/api/canvas/default/rename", "x"],
  ["POST", "/api/update_file", "content"],
  ["POST", "/api/create_file", "x"],
  ["POST", "/api/delete_file", "x"],
  ["POST", "/api/rename_file", "x"],
  ["POST", "/api/read_file", "x"],
  ["POST", "/api/open_folder_in_explorer", "x"],
  ["POST", "/api/__test/broadcast", "event"],
];
const DEPTHS = [1_000, 100_000];
const SHAPES = {
  array: (n) => "[".repeat(n) + "]".repeat(n),
  object: (n) => '{"a":'.repeat(n - 1) + "{}" + "}".repeat(n - 1),
};

// A thumbnail too, so that a route needing one reads the nested member rather than stopping first.
const nested = (field, shape, depth) => `{"thumbnail":"t","${field}":${SHAPES[shape](depth)}}`;
const fileSize = (file) => (fs.existsSync(file) ? fs.statSync(file).size : 0);

describe("deeply nested JSON bodies", () => {
  let srv;
  before(async () => {
    srv = await startServer({ env: { VELLORIN_TEST_HOOKS: "1" } });
  });
  after(async () => {
    await srv.stop();
  });

  for (const [method, route, field, options = {}] of ROUTES) {
    test(`${method} ${route}: 4xx for every depth and shape, and the server lives on`, options, async () => {
      for (const depth of DEPTHS) {
        for (const shape of Object.keys(SHAPES)) {
          const body = nested(field, shape, depth);
          const r = await fetch(`${srv.base}${route}`, { method, headers: { "Content-Type": "application/json" }, body });
          const text = await r.text();
          assert.ok(r.status >= 400 && r.status < 500, `${shape} ${depth}: answered ${r.status} ${text.slice(0, 200)}`);
          assert.equal((await fetch(`${srv.base}/api/health`)).status, 200, `${shape} ${depth}: server gone`);
          for (const name of ["settings.json", "config.toml"]) {
            const size = fileSize(path.join(srv.dataDir, name));
            assert.ok(size <= 4096, `${name} grew to ${size} bytes after a refused ${body.length}-byte body`);
          }
        }
      }
    });
  }

  test("declared bodies name the bound in the 422 item; bodies routes read themselves get a 400 detail", async () => {
    const deep = nested("x", "array", 1_000);
    const declared = await fetch(`${srv.base}/api/config/test`, { method: "POST", body: deep });
    assert.equal(declared.status, 422);
    const [item] = (await declared.json()).detail;
    assert.equal(item.type, "json_invalid");
    assert.deepEqual(item.loc, ["body"]);
    assert.match(item.msg, /deeper than 128 levels/);
    const own = await fetch(`${srv.base}/api/settings`, { method: "POST", body: deep });
    assert.equal(own.status, 400);
    assert.match((await own.json()).detail, /deeper than 128 levels/);
  });

  test("settings within the bound are stored, and settings.json stays within a few times the body", async () => {
    // Many small members at every level: the shape that pretty-printing multiplies most.
    const wide = (depth) => (depth === 0 ? "0" : `[${Array(8).fill(0).join(",")},${wide(depth - 1)}]`);
    for (const depth of [2, 10, 120]) {
      const body = `{"deep_${depth}":${wide(depth)}}`;
      const r = await fetch(`${srv.base}/api/settings`, { method: "POST", body });
      assert.equal((await r.json()).status, "success", `depth ${depth}`);
      const stored = JSON.parse(fs.readFileSync(path.join(srv.dataDir, "settings.json"), "utf8"));
      assert.deepEqual(stored[`deep_${depth}`], JSON.parse(body)[`deep_${depth}`]);
    }
    const file = fs.statSync(path.join(srv.dataDir, "settings.json")).size;
    const posted = [2, 10, 120].reduce((sum, d) => sum + `{"deep_${d}":${wide(d)}}`.length, 0);
    assert.ok(file <= 5 * posted + 1024, `settings.json is ${file} bytes for ${posted} bytes posted`);
  });

  test("a settings body beyond the cap is refused and stores nothing", async () => {
    const before = fs.readFileSync(path.join(srv.dataDir, "settings.json"), "utf8");
    const r = await fetch(`${srv.base}/api/settings`, { method: "POST", body: JSON.stringify({ big: "x".repeat(5 << 20) }) });
    assert.equal(r.status, 413);
    assert.equal(fs.readFileSync(path.join(srv.dataDir, "settings.json"), "utf8"), before);
  });
});
