// The ComfyUI workflow registry through the real binary: every answer of the endpoints, the
// built-in set from a seed file of the test's own (read-only, reserved names, seeding counts) and a
// start without any seed file.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { startServer, tempDir } from "./harness.mjs";

// Temporary folders of a finished server go with it.
async function stopAndRemove(server, ...dirs) {
  await server?.stop();
  for (const d of [server?.dataDir, server?.uiDir, ...dirs]) if (d) fs.rmSync(d, { recursive: true, force: true });
}

const API = "/api/settings/comfyui";
const NODE = { "1": { class_type: "SaveImage", inputs: { filename_prefix: "x" } } };
const INPUTS = [{ name: "prompt", type: "string", node_id: "1", node_input_name: "filename_prefix" }];

function workflow(name, extra = {}) {
  return { name, api_json: NODE, description: `the ${name} workflow`, inputs: INPUTS, ...extra };
}

function seedEntry(name, description = "seeded") {
  return { name, api_json: NODE, inputs: INPUTS, description };
}

async function call(base, method, url, body) {
  const res = await fetch(base + url, {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : undefined };
}

async function list(base) {
  return (await call(base, "GET", `${API}/list_workflows`)).body;
}

async function workflowTools(base) {
  const tools = (await call(base, "GET", "/api/list_tools")).body;
  return tools.filter((t) => t.provider === "comfyui").map((t) => t.id).sort();
}

describe("workflow registry without a seed file", () => {
  let server;
  let res;
  before(async () => {
    res = tempDir("vellorin-res-");
    // No ComfyUI address: stored workflows are not offered as tools.
    const dataDir = tempDir("vellorin-data-");
    fs.writeFileSync(path.join(dataDir, "config.toml"), '[comfyui]\nurl = ""\n');
    server = await startServer({ userDataDir: dataDir, env: { VELLORIN_RESOURCE_DIR: res } });
  });
  after(() => stopAndRemove(server, res));

  test("start-up goes on and sync reports the missing file without an updated count", async () => {
    const r = await call(server.base, "POST", `${API}/sync_builtin_workflows`);
    assert.equal(r.status, 200);
    assert.deepEqual(r.body, { ok: true, seeded: 0, skipped: 0, reason: "seed_file_missing" });
    assert.deepEqual(Object.keys(r.body), ["ok", "seeded", "skipped", "reason"]);
  });

  test("create checks fields in order and answers each refusal with its text", async () => {
    const cases = [
      [{ name: "", api_json: {}, description: "", inputs: [] }, 400, "Name is required"],
      [workflow("a", { api_json: {} }), 400, "API JSON is required"],
      [workflow("a", { description: "" }), 400, "Description is required"],
      [workflow("a", { inputs: [] }), 400, "Inputs are required"],
    ];
    for (const [body, status, detail] of cases) {
      const r = await call(server.base, "POST", `${API}/create_workflow`, body);
      assert.equal(r.status, status, detail);
      assert.deepEqual(r.body, { detail });
    }
    assert.deepEqual(await list(server.base), []);
  });

  test("missing or mistyped declared fields answer 422 naming the field", async () => {
    const { inputs, ...noInputs } = workflow("a");
    const cases = [
      [noInputs, "inputs", "missing"],
      [workflow("a", { api_json: [1] }), "api_json", "dict_type"],
      [workflow("a", { name: 5 }), "name", "string_type"],
      [workflow("a", { ui_schema: "text" }), "ui_schema", "dict_type"],
    ];
    for (const [body, field, type] of cases) {
      const r = await call(server.base, "POST", `${API}/create_workflow`, body);
      assert.equal(r.status, 422, field);
      assert.deepEqual(r.body.detail.map((p) => [p.loc, p.type]), [[["body", field], type]]);
    }
    const r = await call(server.base, "GET", `${API}/workflow/abc`);
    assert.equal(r.status, 422);
    assert.deepEqual(r.body.detail[0].loc, ["path", "id"]);
  });

  test("create, read, list newest first, update and delete with the stored texts", async () => {
    let r = await call(server.base, "POST", `${API}/create_workflow`, workflow("my  flow ", { ui_schema: { a: "é" } }));
    assert.deepEqual([r.status, r.body], [200, { success: true }]);
    r = await call(server.base, "POST", `${API}/create_workflow`, workflow("twin", { outputs: "images" }));
    r = await call(server.base, "POST", `${API}/create_workflow`, workflow("twin"));
    const rows = await list(server.base);
    assert.deepEqual(
      rows.map((w) => w.name),
      ["twin", "twin", "my__flow"],
    );
    const [newest, older, first] = rows;
    assert.ok(newest.id > older.id && older.id > first.id);
    assert.deepEqual(Object.keys(first), ["id", "name", "description", "api_json", "inputs", "outputs", "ui_schema", "list_meta", "is_builtin"]);
    // JSON columns come back as the stored text, non-ASCII escaped; absent outputs stored as null.
    assert.equal(first.api_json, JSON.stringify(NODE));
    assert.equal(first.ui_schema, '{"a":"\\u00e9"}');
    assert.equal(first.outputs, "null");
    assert.equal(first.list_meta, null);
    assert.equal(older.outputs, '"images"');
    assert.equal(first.is_builtin, false);
    assert.deepEqual(await workflowTools(server.base), []);

    r = await call(server.base, "GET", `${API}/workflow/${first.id}`);
    assert.deepEqual(r.body, first);

    r = await call(server.base, "PUT", `${API}/update_workflow/${first.id}`, workflow("renamed", { list_meta: { pinned: true } }));
    assert.deepEqual([r.status, r.body], [200, { success: true }]);
    r = await call(server.base, "GET", `${API}/workflow/${first.id}`);
    assert.equal(r.body.name, "renamed");
    assert.equal(r.body.list_meta, '{"pinned":true}');
    assert.equal(r.body.ui_schema, null);  // every field is overwritten

    r = await call(server.base, "DELETE", `${API}/delete_workflow/${first.id}`);
    assert.equal(r.status, 200);
    assert.equal(r.body, null);
    const missing = 999999;
    for (const [method, url, body] of [
      ["GET", `${API}/workflow/${missing}`],
      ["DELETE", `${API}/delete_workflow/${first.id}`],
      ["PUT", `${API}/update_workflow/${missing}`, workflow("x")],
    ]) {
      r = await call(server.base, method, url, body);
      assert.deepEqual([r.status, r.body], [404, { detail: "Workflow not found" }], `${method} ${url}`);
    }
  });
});

describe("workflow registry with a built-in set", () => {
  let server;
  let seedFile;
  let res;
  before(async () => {
    res = tempDir("vellorin-res-");
    seedFile = path.join(res, "seed", "default_comfy_workflows.json");
    fs.mkdirSync(path.dirname(seedFile));
    fs.writeFileSync(seedFile, JSON.stringify([seedEntry("alpha")]));
    server = await startServer({ env: { VELLORIN_RESOURCE_DIR: res } });
  });
  after(() => stopAndRemove(server, res));

  test("start-up seeded the file; sync upserts by name and counts inserts and overwrites", async () => {
    let rows = await list(server.base);
    assert.deepEqual(
      rows.map((w) => [w.name, w.is_builtin]),
      [["alpha", true]],
    );
    const { inputs, ...noInputs } = seedEntry("ignored");
    fs.writeFileSync(seedFile, JSON.stringify([seedEntry("alpha", "newer"), seedEntry("beta one"), noInputs, seedEntry("gamma")]));
    const r = await call(server.base, "POST", `${API}/sync_builtin_workflows`);
    assert.equal(r.status, 200);
    assert.deepEqual(r.body, { ok: true, seeded: 2, updated: 1, skipped: 0, seed_path: seedFile });
    rows = await list(server.base);
    assert.deepEqual(
      rows.map((w) => [w.name, w.description, w.is_builtin]),
      [
        ["gamma", "seeded", true],
        ["beta_one", "seeded", true],
        ["alpha", "newer", true],
      ],
    );
    // The default ComfyUI address is set, so each stored workflow is a tool.
    assert.deepEqual(await workflowTools(server.base), ["comfyui_alpha", "comfyui_beta_one", "comfyui_gamma"]);
  });

  test("built-ins are read-only and their names reserved", async () => {
    const alpha = (await list(server.base)).find((w) => w.name === "alpha");
    const cases = [
      ["PUT", `${API}/update_workflow/${alpha.id}`, workflow("alpha"), "Built-in workflow is read-only"],
      ["PUT", `${API}/update_workflow/${alpha.id}`, workflow("fresh"), "Built-in workflow is read-only"],
      ["DELETE", `${API}/delete_workflow/${alpha.id}`, undefined, "Built-in workflow is read-only"],
      ["POST", `${API}/create_workflow`, workflow(" beta one"), "Built-in workflow name is reserved"],
    ];
    for (const [method, url, body, detail] of cases) {
      const r = await call(server.base, method, url, body);
      assert.deepEqual([r.status, r.body], [403, { detail }], `${method} ${url}`);
    }
    let r = await call(server.base, "POST", `${API}/create_workflow`, workflow("mine"));
    assert.equal(r.status, 200);
    const mine = (await list(server.base)).find((w) => w.name === "mine");
    assert.equal(mine.is_builtin, false);
    assert.ok((await workflowTools(server.base)).includes("comfyui_mine"));
    r = await call(server.base, "PUT", `${API}/update_workflow/${mine.id}`, workflow("gamma"));
    assert.deepEqual([r.status, r.body], [403, { detail: "Built-in workflow name is reserved" }]);
    assert.equal((await list(server.base)).find((w) => w.id === alpha.id).description, "newer");
    r = await call(server.base, "DELETE", `${API}/delete_workflow/${mine.id}`);
    assert.equal(r.status, 200);
    assert.ok(!(await workflowTools(server.base)).includes("comfyui_mine"));
  });

  test("two workflows of one name are both listed and give one tool", async () => {
    for (const description of ["older twin", "newer twin"]) {
      const r = await call(server.base, "POST", `${API}/create_workflow`, workflow("twin", { description }));
      assert.equal(r.status, 200);
    }
    const twins = (await list(server.base)).filter((w) => w.name === "twin");
    assert.deepEqual(
      twins.map((w) => w.description),
      ["newer twin", "older twin"],
    );
    const tools = (await call(server.base, "GET", "/api/list_tools")).body.filter((t) => t.id === "comfyui_twin");
    assert.equal(tools.length, 1);
  });
});

const hasSqlite = (() => {
  try {
    execFileSync("sqlite3", ["-version"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
})();

test("a store failure while seeding answers 500 on sync and stops the start", { skip: !hasSqlite && "sqlite3 command not installed" }, async () => {
  const res = tempDir("vellorin-res-");
  let server = await startServer({ env: { VELLORIN_RESOURCE_DIR: res } });
  const { dataDir, uiDir } = server;
  try {
    // The database refuses every new workflow from now on.
    execFileSync("sqlite3", [path.join(dataDir, "vellorin.db")], {
      input: "CREATE TRIGGER refuse_workflows BEFORE INSERT ON comfy_workflows BEGIN SELECT RAISE(FAIL, 'refused'); END;",
    });
    fs.mkdirSync(path.join(res, "seed"));
    fs.writeFileSync(path.join(res, "seed", "default_comfy_workflows.json"), JSON.stringify([seedEntry("alpha")]));
    const r = await call(server.base, "POST", `${API}/sync_builtin_workflows`);
    assert.deepEqual([r.status, r.body], [500, { detail: "Internal Server Error" }]);
    await server.stop();
    server = undefined;
    await assert.rejects(startServer({ userDataDir: dataDir, env: { VELLORIN_RESOURCE_DIR: res } }), /server exited early \(1\)/);
  } finally {
    await server?.stop();
    for (const d of [dataDir, uiDir, res]) fs.rmSync(d, { recursive: true, force: true });
  }
});
