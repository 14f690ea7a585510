// The ComfyUI proxy, object information, dependency analysis and local node enabling through the
// real binary, against a small loopback target written here that records what reached it.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { freePort, startServer, tempDir } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const fixture = (name) => fs.readFileSync(path.resolve(here, "../fixtures/comfyui_manager", name));

// Answers by path; `seen` keeps every request with its raw body. Paths under /nomanager/ serve the
// node list but no Manager; /broken/ answers 500 everywhere.
function startTarget() {
  const seen = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks);
      seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      const url = new URL(req.url, "http://x");
      const json = (status, value) => {
        res.writeHead(status, { "content-type": "application/json" });
        res.end(typeof value === "string" ? value : JSON.stringify(value));
      };
      if (url.pathname.startsWith("/broken/")) return json(500, { error: "boom" });
      const p = url.pathname.replace(/^\/nomanager/, "");
      if (p === "/echo") return json(200, { method: req.method, body: body.toString("utf8"), type: req.headers["content-type"] ?? null });
      if (p === "/text404") {
        res.writeHead(404, { "content-type": "text/plain" });
        return res.end("nothing here");
      }
      if (p === "/moved") {
        res.writeHead(302, { location: "/echo", "content-type": "text/plain" });
        return res.end("moved");
      }
      if (p === "/nocontent") {
        res.writeHead(204);
        return res.end();
      }
      if (p === "/not-json") {
        res.writeHead(200, { "content-type": "application/json" });
        return res.end("{nope");
      }
      if (p === "/api/object_info") return json(200, { KSampler: {}, SaveImage: {}, CheckpointLoaderSimple: {} });
      if (!url.pathname.startsWith("/nomanager/")) {
        if (p === "/api/customnode/getmappings") return json(200, fixture("getmappings.json").toString());
        if (p === "/api/customnode/getlist") return json(200, fixture("getlist.json").toString());
      }
      res.writeHead(404, { "content-type": "text/plain" });
      res.end("Not Found");
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, seen, base: `http://127.0.0.1:${server.address().port}` })));
}

async function post(base, url, body) {
  const res = await fetch(base + url, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
  const text = await res.text();
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    parsed = text;
  }
  return { status: res.status, body: parsed };
}

describe("ComfyUI proxy and node information", () => {
  let server;
  let target;
  let closedPort;
  let comfyDir;
  let outside;
  before(async () => {
    target = await startTarget();
    closedPort = await freePort();
    const dataDir = tempDir("vellorin-data-");
    comfyDir = tempDir("vellorin-comfy-");
    fs.mkdirSync(path.join(comfyDir, "custom_nodes", ".disabled", "my-pack.git"), { recursive: true });
    fs.writeFileSync(path.join(comfyDir, "main.py"), "");
    fs.writeFileSync(path.join(dataDir, "config.toml"), `[comfyui]\nurl = "${target.base}"\nlocal_start_url = "${path.join(comfyDir, "main.py")}"\n`);
    server = await startServer({ userDataDir: dataDir });
  });
  after(async () => {
    await server?.stop();
    target?.server.close();
    for (const d of [server?.dataDir, server?.uiDir, comfyDir, outside]) if (d) fs.rmSync(d, { recursive: true, force: true });
  });

  const PROXY = "/api/settings/comfyui/proxy";

  test("pass-through: one slash between base and path, bodies by type, status and text bodies kept, no redirects", async () => {
    const cases = [
      ["slashes", { url: `${target.base}/`, path: "/echo" }, 200, { method: "GET", body: "", type: null }, "/echo"],
      ["text sent as a JSON string when the headers say JSON", { url: target.base, path: "echo", method: "post", body: "hello", headers: { "Content-Type": "application/json" } }, 200, { method: "POST", body: '"hello"', type: "application/json" }],
      ["text sent raw otherwise", { url: target.base, path: "echo", method: "POST", body: "hello" }, 200, null, null, "hello"],
      ["object sent as JSON", { url: target.base, path: "echo", method: "PUT", body: { a: [1, "é"] } }, 200, { method: "PUT", body: '{"a":[1,"é"]}', type: "application/json" }],
      ["no body on GET", { url: target.base, path: "echo", body: { a: 1 } }, 200, { method: "GET", body: "", type: null }],
      ["404 text body", { url: target.base, path: "text404" }, 404, "nothing here"],
      ["redirect not followed", { url: target.base, path: "moved" }, 302, "moved"],
    ];
    for (const [what, body, status, data, targetPath, rawBody] of cases) {
      const before = target.seen.length;
      const r = await post(server.base, PROXY, body);
      assert.equal(r.status, status, what);
      assert.equal(r.body.status, status, what);
      if (data !== null) assert.deepEqual(r.body.data, data, what);
      if (rawBody !== undefined) assert.equal(r.body.data.body, rawBody, what);
      const reached = target.seen.slice(before);
      assert.equal(reached.length, 1, `${what}: exactly one request reached the target`);
      if (targetPath) assert.equal(reached[0].url, targetPath, what);
    }
  });

  test("pass-through refusals and failures", async () => {
    let r = await post(server.base, PROXY, { url: target.base });
    assert.deepEqual([r.status, r.body], [400, { detail: "Missing 'url' or 'path' in request body" }]);
    r = await post(server.base, PROXY, { url: `http://127.0.0.1:${closedPort}`, path: "x" });
    assert.equal(r.status, 500);
    assert.match(r.body.detail, /^Proxy request failed: ConnectError: /);
    r = await post(server.base, PROXY, { url: target.base, path: "not-json" });
    assert.equal(r.status, 500);
    assert.match(r.body.detail, /^Proxy request failed: JSONDecodeError: /);
    // A 204 keeps its status and sends no body, so the connection stays usable for the next request.
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const viaOneSocket = (body) =>
      new Promise((resolve, reject) => {
        const req = http.request(`${server.base}${PROXY}`, { method: "POST", agent, headers: { "content-type": "application/json" } }, (res) => {
          let text = "";
          res.on("data", (d) => (text += d));
          res.on("end", () => resolve({ status: res.statusCode, text }));
        });
        req.on("error", reject);
        req.end(JSON.stringify(body));
      });
    assert.deepEqual(await viaOneSocket({ url: target.base, path: "nocontent", method: "DELETE" }), { status: 204, text: "" });
    const next = await viaOneSocket({ url: target.base, path: "echo" });
    assert.equal(next.status, 200);
    assert.equal(JSON.parse(next.text).data.method, "GET");
    agent.destroy();
    const before = target.seen.length;
    r = await post(server.base, PROXY, { url: target.base, path: "echo", headers: { "X-A": "1\r\nX-Injected: 2" } });
    assert.equal(r.status, 500);
    assert.equal(target.seen.length, before, "a header with a line break is never sent");
  });

  test("upload pass-through sends fields and files as a multipart form", async () => {
    const form = new FormData();
    form.set("url", `${target.base}/`);
    form.set("path", "/upload/image");
    form.set("headers", JSON.stringify({ "X-Token": "t", "X-Null": null }));
    form.set("fields", JSON.stringify({ type: "input", overwrite: false }));
    form.append("files", new Blob([Buffer.from([0, 1, 2, 255])], { type: "image/png" }), "a.png");
    form.append("files", new Blob([Buffer.from("second")]), "b.bin");
    const before = target.seen.length;
    const res = await fetch(`${server.base}${PROXY}/upload`, { method: "POST", body: form });
    assert.equal(res.status, 404);  // the target's own answer
    assert.deepEqual(await res.json(), { status: 404, data: "Not Found" });
    const [sent] = target.seen.slice(before);
    assert.equal(sent.method, "POST");
    assert.equal(sent.url, "/upload/image");
    assert.equal(sent.headers["x-token"], "t");
    assert.equal(sent.headers["x-null"], undefined);
    // Parse what reached the target with the platform's own multipart reader.
    const parsed = await new Response(sent.body, { headers: { "content-type": sent.headers["content-type"] } }).formData();
    assert.equal(parsed.get("type"), "input");
    assert.equal(parsed.get("overwrite"), "false");
    const files = parsed.getAll("files");
    assert.deepEqual(
      files.map((f) => [f.name, f.type]),
      [
        ["a.png", "image/png"],
        ["b.bin", "application/octet-stream"],
      ],
    );
    assert.deepEqual([...new Uint8Array(await files[0].arrayBuffer())], [0, 1, 2, 255]);

    for (const [field, detail] of [
      ["headers", "Invalid headers JSON"],
      ["fields", "Invalid fields JSON"],
    ]) {
      const bad = new FormData();
      bad.set("url", target.base);
      bad.set("path", "x");
      bad.set(field, "{not json");
      const r = await fetch(`${server.base}${PROXY}/upload`, { method: "POST", body: bad });
      assert.deepEqual([r.status, await r.json()], [400, { detail }]);
    }
    const missing = new FormData();
    missing.set("url", target.base);
    const r = await fetch(`${server.base}${PROXY}/upload`, { method: "POST", body: missing });
    assert.deepEqual([r.status, await r.json()], [400, { detail: "Missing 'url' or 'path'" }]);
  });

  test("object_info passes the answer on, 503 for a stopped server, the status text for a failing one", async () => {
    let r = await post(server.base, "/api/comfyui/object_info", { url: `${target.base}/` });
    assert.equal(r.status, 200);
    assert.deepEqual(Object.keys(r.body), ["KSampler", "SaveImage", "CheckpointLoaderSimple"]);
    r = await post(server.base, "/api/comfyui/object_info", { url: `http://127.0.0.1:${closedPort}` });
    assert.deepEqual([r.status, r.body], [503, { detail: "ComfyUI server is not available. Please make sure ComfyUI is running." }]);
    r = await post(server.base, "/api/comfyui/object_info", { url: `${target.base}/broken` });
    assert.deepEqual([r.status, r.body], [500, { detail: "ComfyUI server returned status 500" }]);
    r = await post(server.base, "/api/comfyui/object_info", { url: " " });
    assert.deepEqual([r.status, r.body], [400, { detail: "URL is required" }]);
  });

  test("dependency analysis: no Manager call when all is supported, the passes and the maintained catalogue otherwise", async () => {
    const ANALYZE = "/api/settings/comfyui/workflow/analyze_dependencies";
    const supported = { "1": { class_type: "KSampler", inputs: {} }, "2": { class_type: " SaveImage ", inputs: {} }, "3": "not a node" };
    let before = target.seen.length;
    let r = await post(server.base, ANALYZE, { api_url: target.base, api_json: supported });
    assert.equal(r.status, 200);
    assert.deepEqual(r.body, {
      all_nodes: ["KSampler", "SaveImage"],
      supported_nodes: ["KSampler", "SaveImage"],
      missing_nodes: [],
      official_candidates: [],
      maintained_candidates: [],
      unresolved_nodes: [],
    });
    assert.deepEqual(
      target.seen.slice(before).map((s) => s.url),
      ["/api/object_info"],
    );

    const workflow = {
      ...supported,
      "4": { class_type: "SharedNode", inputs: {}, properties: { cnr_id: "kiln" } },
      "5": { class_type: "LumenBlur", inputs: {} },
      "6": { class_type: "GhostNode", inputs: {} },
    };
    before = target.seen.length;
    r = await post(server.base, ANALYZE, { api_url: target.base, api_json: workflow, mode: "local" });
    assert.equal(r.status, 200);
    assert.deepEqual(r.body.missing_nodes, ["GhostNode", "LumenBlur", "SharedNode"]);
    assert.deepEqual(
      r.body.official_candidates.map((c) => [c.plugin_key, c.source, c.matched_nodes]),
      [
        ["kiln", "manager", ["SharedNode"]],
        ["lumen-tools", "manager", ["LumenBlur"]],
      ],
    );
    assert.deepEqual(r.body.maintained_candidates, []);
    assert.deepEqual(r.body.unresolved_nodes, ["GhostNode"]);
    assert.deepEqual(
      target.seen.slice(before).map((s) => s.url),
      ["/api/object_info", "/api/customnode/getmappings?mode=local", "/api/customnode/getlist?mode=local&skip_update=true"],
    );

    // Without the Manager (404) every missing type goes on unresolved.
    r = await post(server.base, ANALYZE, { api_url: `${target.base}/nomanager`, api_json: workflow });
    assert.equal(r.status, 200);
    assert.deepEqual(r.body.official_candidates, []);
    assert.deepEqual(r.body.unresolved_nodes, ["GhostNode", "LumenBlur", "SharedNode"]);

    const failures = [
      [{ api_url: " ", api_json: workflow }, 400, "API URL is required"],
      [{ api_url: target.base, api_json: {} }, 400, "API JSON is required"],
      [{ api_url: `${target.base}/broken`, api_json: workflow }, 502, /^Failed to analyze ComfyUI workflow dependencies: HTTPStatusError: ComfyUI \/api\/object_info answered status 500$/],
      [{ api_url: `http://127.0.0.1:${closedPort}`, api_json: workflow }, 502, /^Failed to analyze ComfyUI workflow dependencies: ConnectError: /],
    ];
    for (const [body, status, detail] of failures) {
      r = await post(server.base, ANALYZE, body);
      assert.equal(r.status, status, JSON.stringify(body));
      if (detail instanceof RegExp) assert.match(r.body.detail, detail);
      else assert.deepEqual(r.body, { detail });
    }
    r = await post(server.base, ANALYZE, { api_url: target.base });
    assert.equal(r.status, 422);
  });

  test("the maintained plugin listing", async () => {
    const res = await fetch(`${server.base}/api/settings/comfyui/plugin_manager/maintained_plugins`);
    const body = await res.json();
    assert.equal(body.plugins.length, 1);
    assert.equal(body.plugins[0].manager_install_strategy, "unknown");
    assert.equal(body.plugins[0].match_key, "comfy-ui-ostrel-model-manager");
    assert.deepEqual(body.plugins[0].files, [body.plugins[0].repository]);
  });

  test("local node enabling: moved once, then already enabled; missing and unsafe names refused", async () => {
    const ENABLE = "/api/settings/comfyui/local-node/enable";
    const nodes = path.join(comfyDir, "custom_nodes");
    let r = await post(server.base, ENABLE, { files: ["https://github.com/someone/my-pack.git/"] });
    assert.equal(r.status, 200);
    assert.deepEqual(r.body, {
      status: "success",
      node_id: "my-pack.git",
      custom_nodes_dir: nodes,
      from_path: path.join(nodes, ".disabled", "my-pack.git"),
      to_path: path.join(nodes, "my-pack.git"),
      message: "Local custom node enabled. Restart ComfyUI to apply changes.",
    });
    assert.ok(fs.statSync(path.join(nodes, "my-pack.git")).isDirectory());
    r = await post(server.base, ENABLE, { id: "my-pack.git" });
    assert.deepEqual(r.body, { status: "success", node_id: "my-pack.git", custom_nodes_dir: nodes, message: "Custom node is already enabled" });

    outside = tempDir("vellorin-outside-");
    fs.symlinkSync(outside, path.join(nodes, ".disabled", "escape"));
    const cases = [
      [{ id: "absent" }, 404, "Disabled custom node not found: absent"],
      [{}, 400, "Missing custom node id"],
      [{ id: ".." }, 400, "Invalid custom node id: it must be one folder name"],
      [{ id: "escape" }, 400, "Disabled custom node is not a plain folder: escape"],
    ];
    for (const [body, status, detail] of cases) {
      r = await post(server.base, ENABLE, body);
      assert.deepEqual([r.status, r.body], [status, { detail }], JSON.stringify(body));
    }
    assert.ok(!fs.existsSync(path.join(nodes, "escape")));
  });
});

test("local node enabling without a configured ComfyUI location", async () => {
  const server = await startServer();
  try {
    const r = await post(server.base, "/api/settings/comfyui/local-node/enable", { id: "pack" });
    assert.deepEqual([r.status, r.body], [400, { detail: "ComfyUI local_start_url is not configured, cannot enable local custom node" }]);
  } finally {
    await server.stop();
    for (const d of [server.dataDir, server.uiDir]) fs.rmSync(d, { recursive: true, force: true });
  }
});
