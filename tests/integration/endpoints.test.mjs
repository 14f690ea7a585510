// The JSON endpoints of canvases and sessions, settings, workspace and browsing, provider
// configuration and catalogues, and the local TLS status, through the real binary over HTTP.
// Model services are fakes on 127.0.0.1; nothing here reaches any other address.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { freePort, startServer, tempDir, waitFor } from "./harness.mjs";

const GENERIC_500 = { detail: "Internal Server Error" };

async function call(srv, { method = "GET", path: p, body, raw }) {
  const init = { method };
  if (raw !== undefined || body !== undefined) {
    init.headers = { "Content-Type": "application/json" };
    init.body = raw ?? JSON.stringify(body);
  }
  const r = await fetch(srv.base + p, init);
  const text = await r.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {}
  return { status: r.status, headers: r.headers, text, json };
}

// One case: a request, the status (200 unless given), an exact body (`json`) and/or a `check`.
// `todo` marks a known difference of the server so the suite stays green while it is open.
function table(getSrv, cases) {
  for (const c of cases) {
    test(c.name, { todo: c.todo }, async () => {
      if (c.setup) await c.setup(getSrv());
      const req = typeof c.req === "function" ? c.req(getSrv()) : c.req;
      const r = await call(getSrv(), req);
      assert.equal(r.status, c.status ?? 200, `status of ${req.method ?? "GET"} ${req.path}: ${r.text}`);
      if ("json" in c) assert.deepEqual(r.json, typeof c.json === "function" ? c.json(getSrv()) : c.json);
      if (c.check) await c.check(r, getSrv());
    });
  }
}

const post = (p, body) => ({ method: "POST", path: p, body });
const postRaw = (p, raw) => ({ method: "POST", path: p, raw });
const get = (p) => ({ path: p });
const q = (p, params) => `${p}?${new URLSearchParams(params)}`;

// A model service on loopback. The first path segment names the scenario, so one fake serves
// every case: base URL `${fake.url("ok")}/v1` (OpenAI-compatible) or `${fake.url("ollama")}`.
async function startFake(scenarios) {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      const [, key, ...rest] = req.url.split("/");
      const route = `${req.method} /${rest.join("/")}`;
      let parsed = body;
      try {
        parsed = body ? JSON.parse(body) : undefined;
      } catch {}
      seen.push({ key, route, headers: req.headers, body: parsed });
      const routes = scenarios[key] ?? {};
      const suffix = Object.keys(routes).find((k) => k.split(" ")[0] === req.method && route.endsWith(k.split(" ")[1]));
      const answer = routes[route] ?? routes[suffix];
      if (answer === "hang") return;
      const { status = 200, json, text } = answer ?? { status: 404, json: { error: `no route ${route}` } };
      res.writeHead(status, { "Content-Type": json !== undefined ? "application/json" : "text/plain" });
      res.end(json !== undefined ? JSON.stringify(json) : (text ?? ""));
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: (key) => `http://127.0.0.1:${port}/${key}`,
    seen,
    requests: (key, route) => seen.filter((s) => s.key === key && (!route || s.route === route)),
    reset: () => seen.splice(0),
    close: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

const COMPLETION_OK = { json: { id: "c1", object: "chat.completion", choices: [{ index: 0, message: { role: "assistant", content: "p" } }] } };
const catalogue = (...ids) => ({ json: { object: "list", data: ids.map((id) => ({ id, object: "model" })) } });

const SCENARIOS = {
  ok: { "GET /v1/models": catalogue("m1", "m2", "notype", "emptytype"), "POST /v1/chat/completions": COMPLETION_OK },
  single: { "GET /v1/models": catalogue("only-one"), "POST /v1/chat/completions": COMPLETION_OK },
  nodata: { "GET /v1/models": { json: { object: "list" } }, "POST /v1/chat/completions": COMPLETION_OK },
  badkey: {
    "GET /v1/models": catalogue("m1"),
    "POST /v1/chat/completions": { status: 401, json: { error: { message: "Incorrect API key provided", code: "invalid_api_key" } } },
  },
  ratelimit: { "GET /v1/models": catalogue("m1"), "POST /v1/chat/completions": { status: 429, json: { error: { message: "slow down" } } } },
  slow: { "GET /v1/models": "hang", "POST /v1/chat/completions": "hang" },
  ollama: { "GET /api/tags": { json: { models: [{ name: "llama3" }, { name: "qwen2" } ] } }, "POST /api/generate": { json: { response: "p", done: true } } },
  "ollama-empty": { "GET /api/tags": { json: { models: [] } } },
  "ollama-401": { "GET /api/tags": { status: 401, json: { error: "unauthorized" } } },
  "ollama-tags500": { "GET /api/tags": { status: 500, json: { error: "tags broke" } } },
  "ollama-gen500": { "GET /api/tags": { json: { models: [{ name: "llama3" }] } }, "POST /api/generate": { status: 500, json: { error: "boom" } } },
  "ollama-gen404": { "GET /api/tags": { json: { models: [{ name: "llama3" }] } }, "POST /api/generate": { status: 404, json: { error: "model not found" } } },
  "ollama-genlong": { "GET /api/tags": { json: { models: [{ name: "llama3" }] } }, "POST /api/generate": { status: 500, text: "y".repeat(300) } },
};

const hasSqlite = (() => {
  try {
    execFileSync("sqlite3", ["-version"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
})();
const sql = (db, text) => execFileSync("sqlite3", [db], { input: text }).toString();

// ---------------------------------------------------------------------------------------------
describe("canvas and chat-session endpoints", () => {
  let srv;
  before(async () => (srv = await startServer()));
  after(async () => srv && (await srv.stop()));
  const S = () => srv;
  const canvas = async (id) => (await call(srv, get(`/api/canvas/${id}`))).json;
  const listed = async () => (await call(srv, get("/api/canvas/list"))).json;
  const SUMMARY_KEYS = ["id", "name", "description", "thumbnail", "created_at", "updated_at"];
  const SESSION_KEYS = ["id", "title", "model", "provider", "created_at", "updated_at"];

  table(S, [
    {
      name: "list: canvas summaries with their six keys",
      req: get("/api/canvas/list"),
      check: (r) => {
        assert.ok(Array.isArray(r.json) && r.json.length >= 1);
        for (const c of r.json) assert.deepEqual(Object.keys(c), SUMMARY_KEYS);
      },
    },
    {
      name: "create_empty with a session id and no text model: canvas plus an untitled-model session",
      req: post("/api/canvas/create_empty", { canvas_id: "c1", name: "One", session_id: "s1" }),
      json: { id: "c1" },
      check: async () => {
        const c = await canvas("c1");
        assert.deepEqual(Object.keys(c), ["data", "name", "sessions"]);
        assert.deepEqual(c.data, {});
        assert.equal(c.name, "One");
        assert.equal(c.sessions.length, 1);
        assert.deepEqual(Object.keys(c.sessions[0]), SESSION_KEYS);
        assert.deepEqual([c.sessions[0].id, c.sessions[0].title, c.sessions[0].model, c.sessions[0].provider], ["s1", "新建聊天", null, null]);
      },
    },
    {
      name: "create_empty without a session id creates only the canvas",
      req: post("/api/canvas/create_empty", { canvas_id: "c2", name: "Two" }),
      json: { id: "c2" },
      check: async () => assert.deepEqual(await canvas("c2"), { data: {}, name: "Two", sessions: [] }),
    },
    {
      name: "create_empty with a text model object stores its model and provider",
      req: post("/api/canvas/create_empty", { canvas_id: "c3", name: "Three", session_id: "s3", text_model: { provider: "qwen", model: "qwen3.5-plus", url: "http://127.0.0.1:1" } }),
      json: { id: "c3" },
      check: async () => {
        const [s] = (await canvas("c3")).sessions;
        assert.deepEqual([s.id, s.title, s.model, s.provider], ["s3", "新建聊天", "qwen3.5-plus", "qwen"]);
      },
    },
    ...[null, "", [], false, 0].map((tm, i) => ({
      name: `create_empty with the empty text model ${JSON.stringify(tm)} still creates the session`,
      req: post("/api/canvas/create_empty", { canvas_id: `ce${i}`, name: "E", session_id: `se${i}`, text_model: tm }),
      json: { id: `ce${i}` },
      check: async () => {
        const { sessions } = await canvas(`ce${i}`);
        assert.deepEqual(sessions.map((s) => [s.id, s.model, s.provider]), [[`se${i}`, null, null]]);
      },
    })),
    ...["qwen", [1], true, 5].map((tm, i) => ({
      name: `create_empty with the non-object text model ${JSON.stringify(tm)} creates no session`,
      req: post("/api/canvas/create_empty", { canvas_id: `cn${i}`, name: "N", session_id: `sn${i}`, text_model: tm }),
      json: { id: `cn${i}` },
      check: async () => assert.deepEqual((await canvas(`cn${i}`)).sessions, []),
    })),
    { name: "create_empty with a duplicate canvas id answers 500", req: post("/api/canvas/create_empty", { canvas_id: "c1", name: "Again" }), status: 500, json: GENERIC_500 },
    { name: "create_empty without a name answers 500", req: post("/api/canvas/create_empty", { canvas_id: "c-noname" }), status: 500, json: GENERIC_500 },
    { name: "create_empty with a body that is not an object answers 500", req: postRaw("/api/canvas/create_empty", "[1,2]"), status: 500, json: GENERIC_500 },
    { name: "get of an unknown canvas answers null", req: get("/api/canvas/no-such-canvas"), json: null },
    {
      name: "save stores the document and the thumbnail and moves the canvas to the top",
      req: post("/api/canvas/c2/save", { data: { elements: [{ id: "e1" }], files: {}, appState: { zoom: 2 } }, thumbnail: "data:image/png;base64,AAA" }),
      json: { id: "c2" },
      check: async () => {
        assert.deepEqual((await canvas("c2")).data, { elements: [{ id: "e1" }], files: {}, appState: { zoom: 2 } });
        const list = await listed();
        assert.equal(list[0].id, "c2");
        assert.equal(list[0].thumbnail, "data:image/png;base64,AAA");
      },
    },
    {
      name: "save accepts any JSON value as the document",
      req: post("/api/canvas/c3/save", { data: [1, "two"], thumbnail: "" }),
      json: { id: "c3" },
      check: async () => assert.deepEqual((await canvas("c3")).data, [1, "two"]),
    },
    { name: "save without a thumbnail answers 500", req: post("/api/canvas/c2/save", { data: {} }), status: 500, json: GENERIC_500 },
    { name: "save without data answers 500", req: post("/api/canvas/c2/save", { thumbnail: "t" }), status: 500, json: GENERIC_500 },
    { name: "save with a body that is not JSON answers 500", req: postRaw("/api/canvas/c2/save", "{nope"), status: 500, json: GENERIC_500 },
    {
      name: "save of a document nested beyond the bound answers 400 and keeps the stored one",
      req: postRaw("/api/canvas/c3/save", '{"thumbnail":"","data":' + "[".repeat(5000) + "]".repeat(5000) + "}"),
      status: 400,
      json: { detail: "JSON nesting is deeper than 128 levels" },
      check: async () => assert.deepEqual((await canvas("c3")).data, [1, "two"]),
    },
    {
      // A tab saving a canvas deleted elsewhere must learn that its saves go nowhere.
      name: "save of an unknown id answers 404 and creates nothing",
      req: post("/api/canvas/ghost/save", { data: {}, thumbnail: "t" }),
      status: 404,
      json: { detail: "Canvas not found" },
      check: async () => assert.equal(await canvas("ghost"), null),
    },
    {
      name: "rename changes the name but not the list order",
      setup: async () => assert.equal((await call(srv, post("/api/canvas/c2/save", { data: {}, thumbnail: "t2" }))).status, 200),
      req: post("/api/canvas/c1/rename", { name: "Renamed 画布" }),
      json: { id: "c1" },
      check: async () => {
        assert.equal((await canvas("c1")).name, "Renamed 画布");
        const list = await listed();
        assert.equal(list[0].id, "c2");
        assert.equal(list.find((c) => c.id === "c1").name, "Renamed 画布");
      },
    },
    { name: "rename of an unknown id answers its id", req: post("/api/canvas/ghost/rename", { name: "x" }), json: { id: "ghost" } },
    { name: "rename without a name answers 500", req: post("/api/canvas/c1/rename", {}), status: 500, json: GENERIC_500 },
    {
      name: "delete removes the canvas but keeps its sessions",
      req: { method: "DELETE", path: "/api/canvas/c3/delete" },
      json: { id: "c3" },
      check: async () => {
        assert.equal(await canvas("c3"), null);
        assert.ok((await call(srv, get("/api/list_chat_sessions"))).json.some((s) => s.id === "s3"));
      },
    },
    { name: "delete of an unknown id answers its id", req: { method: "DELETE", path: "/api/canvas/ghost/delete" }, json: { id: "ghost" } },
    {
      name: "a canvas with the id 'list' never shadows the listing",
      setup: async () => assert.equal((await call(srv, post("/api/canvas/create_empty", { canvas_id: "list", name: "L" }))).status, 200),
      req: get("/api/canvas/list"),
      check: (r) => {
        assert.ok(Array.isArray(r.json));
        assert.ok(r.json.some((c) => c.id === "list"));
      },
    },
    {
      name: "list_chat_sessions lists the sessions of every canvas, newest first",
      req: get("/api/list_chat_sessions"),
      check: (r) => {
        const ids = r.json.map((s) => s.id);
        for (const id of ["s1", "s3", "se0"]) assert.ok(ids.includes(id), id);
        for (const s of r.json) assert.deepEqual(Object.keys(s), SESSION_KEYS);
        const times = r.json.map((s) => s.updated_at);
        assert.deepEqual(times, [...times].sort().reverse());
      },
    },
    { name: "chat_session of an unknown session answers an empty array", req: get("/api/chat_session/no-such-session"), json: [] },
    { name: "chat_session of a session without messages answers an empty array", req: get("/api/chat_session/s1"), json: [] },
  ]);

  test("titles come from the first message; histories skip unreadable rows", { skip: !hasSqlite && "sqlite3 command not installed" }, async () => {
    const db = path.join(srv.dataDir, "vellorin.db");
    const msg = (content) => JSON.stringify({ role: "user", content }).replaceAll("'", "''");
    sql(
      db,
      `INSERT INTO chat_sessions (id, canvas_id, title, model, provider) VALUES
         ('t1', 'c1', NULL, 'm', 'p'), ('t2', 'c2', NULL, 'm', 'p'), ('t3', 'c2', '  ', 'm', 'p'), ('t4', 'c1', '', 'm', 'p');
       INSERT INTO chat_messages (session_id, role, message) VALUES
         ('t1', 'user', '${msg("\n   a few words here  \nsecond line")}'),
         ('t1', 'user', '{not json'),
         ('t1', 'user', ''),
         ('t1', 'assistant', '${JSON.stringify({ role: "assistant", content: "done" })}'),
         ('t2', 'user', '{not json'),
         ('t3', 'user', '${msg([{ type: "image_url", image_url: { url: "/api/file/x.png" } }, { type: "text", text: "picture line\nmore" }])}'),
         ('t4', 'user', '${msg("x".repeat(250))}');`,
    );
    const stored = sql(db, "SELECT updated_at FROM chat_sessions WHERE id = 't1';").trim();
    // A touch from here on stamps a later time than the stored one (same clock, same ISO format).
    await waitFor(() => new Date().toISOString() > stored, 5000, "the clock to pass the stored time");
    const sessions = (await call(srv, get("/api/list_chat_sessions"))).json;
    const title = (id) => sessions.find((s) => s.id === id).title;
    assert.equal(title("t1"), "a few words here");
    assert.equal(title("t2"), null);
    assert.equal(title("t3"), "picture line");
    assert.equal(title("t4"), "x".repeat(200));
    const rows = sql(db, "SELECT id, quote(title) FROM chat_sessions WHERE id IN ('t1','t2') ORDER BY id;").trim();
    assert.equal(rows, "t1|'a few words here'\nt2|NULL");

    // The listing that titles a session still shows its old time; the next one shows the new.
    assert.equal(sessions.find((s) => s.id === "t1").updated_at, stored);
    const again = (await call(srv, get("/api/list_chat_sessions"))).json;
    assert.ok(again.find((s) => s.id === "t1").updated_at > stored);
    assert.equal(again.find((s) => s.id === "t1").title, "a few words here");

    const history = await call(srv, get("/api/chat_session/t1"));
    assert.deepEqual(history.json, [
      { role: "user", content: "\n   a few words here  \nsecond line" },
      { role: "assistant", content: "done" },
    ]);
  });

  test("ssl_status reports the CA bundle and the TLS context without any request", async () => {
    const r = await call(srv, get("/api/ssl_status"));
    assert.equal(r.status, 200);
    const body = r.json;
    assert.equal(body.overall_status, "ok");
    assert.equal(body.environment.is_bundled, false);
    assert.equal(body.environment.bundle_path, null);
    assert.deepEqual(body.ssl_context, { creation_ok: true, error: null });
    const ca = Object.values(body).find((v) => v && typeof v === "object" && "ca_path" in v);
    assert.ok(ca, "no CA-bundle object");
    assert.equal(ca.ca_exists, true);
    assert.equal(ca.ca_size, fs.statSync(ca.ca_path).size);
    assert.ok(ca.ca_size > 0);
  });
});

// ---------------------------------------------------------------------------------------------
describe("settings endpoints", () => {
  let srv;
  let home;
  before(async () => {
    home = tempDir("vellorin-home-");
    srv = await startServer({ env: { HOME: home } });
  });
  after(async () => srv && (await srv.stop()));
  const S = () => srv;
  const DEFAULTS = {
    proxy: "system",
    enabled_knowledge: [],
    enabled_knowledge_data: [],
    my_assets_dir_path: "",
    content_update: { manifest_url: "", channel: "stable", allowed_hosts: [], require_signature: false, public_key_pem: "" },
  };
  const setProxy = (value) => async () => assert.equal((await call(srv, post("/api/settings", { proxy: value }))).json.status, "success");
  const SUCCESS = { status: "success", message: "Settings updated successfully" };

  table(S, [
    { name: "exists is true after a normal start", req: get("/api/settings/exists"), json: { exists: true } },
    { name: "defaults in their order", req: get("/api/settings"), json: DEFAULTS, check: (r) => assert.deepEqual(Object.keys(r.json), Object.keys(DEFAULTS)) },
    { name: "proxy value", req: get("/api/settings/proxy"), json: { proxy: "system" } },
    {
      name: "a partial update merges one level deep and is written with escaped non-ASCII",
      req: post("/api/settings", { content_update: { channel: "beta" }, note: "你好", nested: { a: { b: 1 } } }),
      json: SUCCESS,
      check: async () => {
        const s = (await call(srv, get("/api/settings"))).json;
        assert.deepEqual(s.content_update, { ...DEFAULTS.content_update, channel: "beta" });
        assert.deepEqual(Object.keys(s), [...Object.keys(DEFAULTS), "note", "nested"]);
        assert.equal(s.note, "你好");
        const text = fs.readFileSync(path.join(srv.dataDir, "settings.json"), "utf8");
        assert.match(text, /\\u4f60\\u597d/i);
        assert.ok(!text.includes("你好"));
        assert.match(text, /^\{\n {2}"proxy": "system",\n/);
      },
    },
    {
      name: "a nested object below the first level is replaced whole",
      req: post("/api/settings", { nested: { a: { c: 2 } } }),
      json: SUCCESS,
      check: async () => assert.deepEqual((await call(srv, get("/api/settings"))).json.nested, { a: { c: 2 } }),
    },
    { name: "an update that is an array answers 200 with status error", req: postRaw("/api/settings", "[1]"), check: (r) => assert.equal(r.json.status, "error") },
    ...[
      ["no_proxy", { enable: false, configured: true, message: "Proxy is disabled" }],
      ["system", { enable: true, configured: true, message: "Using system proxy" }],
      ["http://127.0.0.1:3128", { enable: true, configured: true, message: "Using custom proxy" }],
      ["https://127.0.0.1:3128", { enable: true, configured: true, message: "Using custom proxy" }],
      ["socks4://127.0.0.1:1080", { enable: true, configured: true, message: "Using custom proxy" }],
      ["socks5://127.0.0.1:1080", { enable: true, configured: true, message: "Using custom proxy" }],
      ["ftp://127.0.0.1", { enable: true, configured: false, message: "Proxy configuration is invalid" }],
      [7, { enable: true, configured: false, message: "Proxy configuration is invalid" }],
    ].map(([value, want]) => ({ name: `proxy status for ${JSON.stringify(value)}`, setup: setProxy(value), req: get("/api/settings/proxy/status"), json: want })),
    { name: "proxy update: body not an object", req: postRaw("/api/settings/proxy", '"socks5://127.0.0.1:1"'), status: 400, json: { detail: "Invalid proxy configuration. Expected format: {'proxy': 'value'}" } },
    { name: "proxy update: no proxy member", req: post("/api/settings/proxy", { other: 1 }), status: 400, json: { detail: "Invalid proxy configuration. Expected format: {'proxy': 'value'}" } },
    { name: "proxy update: a number", req: post("/api/settings/proxy", { proxy: 8080 }), status: 400, json: { detail: "Proxy value must be a string" } },
    { name: "proxy update: another scheme", req: post("/api/settings/proxy", { proxy: "ftp://127.0.0.1:21" }), status: 400, json: { detail: "Invalid proxy value. Must be 'no_proxy', 'system', or a valid proxy URL" } },
    {
      name: "proxy update: a socks5 URL is stored and reported as custom",
      req: post("/api/settings/proxy", { proxy: "socks5://127.0.0.1:1080" }),
      json: SUCCESS,
      check: async () => {
        assert.deepEqual((await call(srv, get("/api/settings/proxy"))).json, { proxy: "socks5://127.0.0.1:1080" });
        assert.equal((await call(srv, get("/api/settings/proxy/status"))).json.message, "Using custom proxy");
      },
    },
    { name: "proxy update: no_proxy", req: post("/api/settings/proxy", { proxy: "no_proxy" }), json: SUCCESS },
    {
      name: "knowledge entries are reduced to their fields with defaults",
      setup: async () =>
        assert.equal(
          (await call(srv, post("/api/settings", { enabled_knowledge_data: [{ id: "k1", name: "Brand", content: "c", extra: 1, is_public: true }, { name: "no id" }] }))).json.status,
          "success",
        ),
      req: get("/api/settings/knowledge/enabled"),
      json: {
        success: true,
        data: [
          { id: "k1", name: "Brand", description: "", content: "c", cover: "", is_public: true, created_at: "", updated_at: "" },
          { id: "", name: "no id", description: "", content: "", cover: "", is_public: false, created_at: "", updated_at: "" },
        ],
        count: 2,
      },
    },
    {
      name: "media directory: the default",
      req: get("/api/settings/my_assets_dir_path"),
      json: (s) => ({ success: true, path: path.join(s.dataDir, "files"), is_default: true, default_path: path.join(s.dataDir, "files"), message: "My Assets directory path retrieved successfully" }),
    },
    {
      name: "media directory: a ~ path is expanded, created and stored",
      req: post("/api/settings/my_assets_dir_path", { path: "  ~/My Assets/新  " }),
      json: (s) => ({ success: true, path: path.join(home, "My Assets", "新"), is_default: false, default_path: path.join(s.dataDir, "files"), message: "My Assets directory path updated successfully" }),
      check: async () => {
        assert.ok(fs.statSync(path.join(home, "My Assets", "新")).isDirectory());
        assert.equal((await call(srv, get("/api/settings"))).json.my_assets_dir_path, path.join(home, "My Assets", "新"));
        const back = (await call(srv, get("/api/settings/my_assets_dir_path"))).json;
        assert.deepEqual([back.path, back.is_default], [path.join(home, "My Assets", "新"), false]);
      },
    },
    {
      name: "media directory: a folder that cannot be created answers 400 and keeps the setting",
      setup: async () => fs.writeFileSync(path.join(home, "plain-file"), "x"),
      req: () => post("/api/settings/my_assets_dir_path", { path: path.join(home, "plain-file", "sub") }),
      status: 400,
      check: async (r) => {
        assert.match(r.json.detail, /^Failed to update My Assets directory: ./);
        assert.equal((await call(srv, get("/api/settings"))).json.my_assets_dir_path, path.join(home, "My Assets", "新"));
      },
    },
    ...[{ path: "" }, {}].map((body) => ({
      name: `media directory: ${JSON.stringify(body)} restores the default`,
      req: post("/api/settings/my_assets_dir_path", body),
      json: (s) => ({ success: true, path: path.join(s.dataDir, "files"), is_default: true, default_path: path.join(s.dataDir, "files"), message: "My Assets directory path updated successfully" }),
    })),
    {
      name: "a deleted settings file reads as missing and is recreated with the defaults on the next read",
      setup: (s) => fs.rmSync(path.join(s.dataDir, "settings.json")),
      req: get("/api/settings/exists"),
      json: { exists: false },
      check: async (r, s) => {
        assert.deepEqual((await call(s, get("/api/settings"))).json, DEFAULTS);
        assert.ok(fs.existsSync(path.join(s.dataDir, "settings.json")));
      },
    },
  ]);

  test("a settings file is merged over the defaults: default keys first, then the file's own", async () => {
    const dataDir = tempDir("vellorin-data-");
    fs.writeFileSync(path.join(dataDir, "settings.json"), JSON.stringify({ mine: [1], proxy: "no_proxy", content_update: { channel: "beta" } }));
    const other = await startServer({ userDataDir: dataDir });
    try {
      const s = (await call(other, get("/api/settings"))).json;
      assert.deepEqual(Object.keys(s), [...Object.keys(DEFAULTS), "mine"]);
      assert.deepEqual(s, { ...DEFAULTS, proxy: "no_proxy", content_update: { ...DEFAULTS.content_update, channel: "beta" }, mine: [1] });
      assert.deepEqual((await call(other, get("/api/settings/proxy/status"))).json, { enable: false, configured: true, message: "Proxy is disabled" });
    } finally {
      await other.stop();
    }
  });
});

// ---------------------------------------------------------------------------------------------
describe("workspace and browsing endpoints", () => {
  let srv;
  let home;
  let dir; // a folder to browse, outside the workspace
  before(async () => {
    home = tempDir("vellorin-home-");
    fs.mkdirSync(path.join(home, "Pictures"));
    dir = tempDir("vellorin-browse-");
    const files = { "b.PNG": 1000, "A.txt": 1500, ".hidden": 1600, ".h.png": 2000, "clip.mp4": 3000, "movie.tar.gz": 1700, "photo.tif": 1800, "data.qqq": 1900 };
    for (const [name, t] of Object.entries(files)) {
      fs.writeFileSync(path.join(dir, name), name.repeat(3));
      fs.utimesSync(path.join(dir, name), t, t);
    }
    fs.mkdirSync(path.join(dir, "z"));
    fs.mkdirSync(path.join(dir, "z", "pics.png")); // a folder with a media name is no media file
    srv = await startServer({ env: { HOME: home } });
    fs.writeFileSync(path.join(srv.dataDir, "secret.txt"), "top secret");
  });
  after(async () => srv && (await srv.stop()));
  const S = () => srv;
  const ws = (...p) => path.join(srv.dataDir, "workspace", ...p);

  table(S, [
    { name: "create_file: Untitled.md first", req: post("/api/create_file", { rel_dir: "docs" }), json: { path: "docs/Untitled.md" }, check: () => assert.equal(fs.readFileSync(ws("docs", "Untitled.md"), "utf8"), "") },
    { name: "create_file: then Untitled 1.md", req: post("/api/create_file", { rel_dir: "docs" }), json: { path: "docs/Untitled 1.md" } },
    { name: "create_file: then Untitled 2.md", req: post("/api/create_file", { rel_dir: "docs" }), json: { path: "docs/Untitled 2.md" } },
    { name: "create_file without rel_dir answers 500", req: post("/api/create_file", {}), status: 500 },
    { name: "create_file outside the workspace answers 500", req: post("/api/create_file", { rel_dir: "../escape" }), status: 500, check: (r, s) => assert.ok(!fs.existsSync(path.join(s.dataDir, "escape"))) },
    { name: "update_file replaces the content", req: post("/api/update_file", { path: "docs/Untitled.md", content: "# 标题\nbody" }), json: { success: true } },
    { name: "read_file returns the content", req: post("/api/read_file", { path: "docs/Untitled.md" }), json: { content: "# 标题\nbody" } },
    { name: "update_file creates a missing file in an existing folder", req: post("/api/update_file", { path: "docs/new.md", content: "n" }), json: { success: true }, check: () => assert.equal(fs.readFileSync(ws("docs", "new.md"), "utf8"), "n") },
    { name: "update_file in a missing folder answers error and path", req: post("/api/update_file", { path: "nofolder/x.md", content: "n" }), check: (r) => { assert.deepEqual(Object.keys(r.json).sort(), ["error", "path"]); assert.equal(r.json.path, "nofolder/x.md"); } },
    { name: "update_file outside the workspace is refused and writes nothing", req: post("/api/update_file", { path: "../planted.txt", content: "x" }), check: (r, s) => { assert.ok(r.json.error); assert.ok(!fs.existsSync(path.join(s.dataDir, "planted.txt"))); } },
    { name: "update_file without path answers 500", req: post("/api/update_file", { content: "x" }), status: 500 },
    { name: "read_file of a missing file", req: post("/api/read_file", { path: "docs/none.md" }), json: { error: "File docs/none.md does not exist", path: "docs/none.md" } },
    ...["../secret.txt", "docs/../../secret.txt"].map((p) => ({
      name: `read_file refuses ${p}`,
      req: post("/api/read_file", { path: p }),
      check: (r) => { assert.ok(r.json.error); assert.equal(r.json.content, undefined); assert.ok(!r.text.includes("top secret")); },
    })),
    {
      name: "read_file refuses an absolute path outside and a link out of the workspace",
      setup: (s) => fs.symlinkSync(path.join(s.dataDir, "secret.txt"), ws("docs", "link.txt")),
      req: (s) => post("/api/read_file", { path: path.join(s.dataDir, "secret.txt") }),
      check: async (r) => {
        assert.ok(r.json.error && !r.text.includes("top secret"));
        const viaLink = await call(srv, post("/api/read_file", { path: "docs/link.txt" }));
        assert.ok(viaLink.json.error && !viaLink.text.includes("top secret"), viaLink.text);
        fs.unlinkSync(ws("docs", "link.txt"));
      },
    },
    { name: "read_file accepts an absolute path inside the workspace", req: () => post("/api/read_file", { path: ws("docs", "new.md") }), json: { content: "n" } },
    { name: "read_file without path answers 500", req: post("/api/read_file", {}), status: 500 },
    {
      name: "rename_file renames within the folder and answers the new full path",
      req: post("/api/rename_file", { old_path: "docs/Untitled 1.md", new_title: "Notes.md" }),
      json: () => ({ success: true, path: ws("docs", "Notes.md") }),
      check: () => assert.ok(fs.existsSync(ws("docs", "Notes.md")) && !fs.existsSync(ws("docs", "Untitled 1.md"))),
    },
    { name: "rename_file of a missing file names the full old path", req: post("/api/rename_file", { old_path: "docs/zz.md", new_title: "y.md" }), json: () => ({ error: `File ${ws("docs", "zz.md")} does not exist`, path: ws("docs", "zz.md") }) },
    { name: "rename_file out of the workspace is refused", req: post("/api/rename_file", { old_path: "docs/new.md", new_title: "../../moved.md" }), check: (r, s) => { assert.ok(r.json.error); assert.ok(fs.existsSync(ws("docs", "new.md"))); assert.ok(!fs.existsSync(path.join(s.dataDir, "moved.md"))); } },
    {
      name: "list_files_in_dir: newest first with the joined rel_path",
      setup: () => {
        for (const [name, t] of [["Untitled.md", 100], ["Notes.md", 300], ["Untitled 2.md", 200], ["new.md", 50]]) fs.utimesSync(ws("docs", name), t, t);
        fs.mkdirSync(ws("docs", "sub"));
        fs.utimesSync(ws("docs", "sub"), 400, 400);
      },
      req: get(q("/api/list_files_in_dir", { rel_path: "docs" })),
      json: [
        { name: "sub", is_dir: true, rel_path: "docs/sub" },
        { name: "Notes.md", is_dir: false, rel_path: "docs/Notes.md" },
        { name: "Untitled 2.md", is_dir: false, rel_path: "docs/Untitled 2.md" },
        { name: "Untitled.md", is_dir: false, rel_path: "docs/Untitled.md" },
        { name: "new.md", is_dir: false, rel_path: "docs/new.md" },
      ],
    },
    { name: "list_files_in_dir of a missing folder is an empty list", req: get(q("/api/list_files_in_dir", { rel_path: "nowhere" })), json: [] },
    { name: "list_files_in_dir outside the workspace is an empty list", req: get(q("/api/list_files_in_dir", { rel_path: ".." })), json: [] },
    { name: "list_files_in_dir without rel_path answers 422", req: get("/api/list_files_in_dir"), status: 422, check: (r) => assert.deepEqual(r.json.detail[0].loc, ["query", "rel_path"]) },
    { name: "delete_file deletes", req: post("/api/delete_file", { path: "docs/new.md" }), json: { success: true }, check: () => assert.ok(!fs.existsSync(ws("docs", "new.md"))) },
    { name: "delete_file of a missing file answers 500", req: post("/api/delete_file", { path: "docs/new.md" }), status: 500 },
    { name: "delete_file of a folder answers 500", req: post("/api/delete_file", { path: "docs/sub" }), status: 500, check: () => assert.ok(fs.existsSync(ws("docs", "sub"))) },
    { name: "delete_file outside the workspace answers 500 and deletes nothing", req: post("/api/delete_file", { path: "../secret.txt" }), status: 500, check: (r, s) => assert.ok(fs.existsSync(path.join(s.dataDir, "secret.txt"))) },
    { name: "delete_file without path answers 500", req: post("/api/delete_file", {}), status: 500 },

    {
      name: "browse_filesystem: folders first, then by lower-cased name, hidden entries skipped",
      req: () => get(q("/api/browse_filesystem", { path: dir })),
      check: (r) => {
        assert.deepEqual(Object.keys(r.json), ["current_path", "parent_path", "items"]);
        assert.equal(r.json.current_path, dir);
        assert.equal(r.json.parent_path, path.dirname(dir));
        assert.deepEqual(
          r.json.items.map((i) => [i.name, i.type, i.is_directory, i.is_media, i.has_thumbnail]),
          [
            ["z", "folder", true, false, false],
            ["A.txt", "document", false, false, false],
            ["b.PNG", "image", false, true, true],
            ["clip.mp4", "video", false, true, true],
            ["data.qqq", "file", false, false, false],
            ["movie.tar.gz", "archive", false, false, false],
            ["photo.tif", "file", false, false, false],
          ],
        );
        for (const i of r.json.items) assert.deepEqual(Object.keys(i), ["name", "path", "type", "size", "mtime", "is_directory", "is_media", "has_thumbnail"]);
        const b = r.json.items.find((i) => i.name === "b.PNG");
        assert.deepEqual([b.path, b.size, b.mtime], [path.join(dir, "b.PNG"), 15, 1000]);
        assert.equal(r.json.items[0].size, null);
      },
    },
    {
      name: "browse_filesystem without a path lists the home folder",
      req: get("/api/browse_filesystem"),
      check: (r) => {
        assert.equal(r.json.current_path, home);
        assert.equal(r.json.parent_path, path.dirname(home));
        assert.deepEqual(r.json.items.map((i) => i.name), ["Pictures"]);
      },
    },
    { name: "browse_filesystem with an empty path lists the home folder", req: get(q("/api/browse_filesystem", { path: "" })), check: (r) => assert.equal(r.json.current_path, home) },
    { name: "browse_filesystem at the root has no parent", req: get(q("/api/browse_filesystem", { path: "/" })), check: (r) => assert.equal(r.json.parent_path, null) },
    { name: "browse_filesystem of a missing path answers 404", req: () => get(q("/api/browse_filesystem", { path: path.join(dir, "missing") })), status: 404, json: { detail: "Path not found" } },
    { name: "browse_filesystem of a file answers 400", req: () => get(q("/api/browse_filesystem", { path: path.join(dir, "A.txt") })), status: 400, json: { detail: "Path is not a directory" } },
    {
      name: "get_media_files: images and videos, hidden ones included, newest first",
      req: () => get(q("/api/get_media_files", { path: dir })),
      json: () => [
        { name: "clip.mp4", path: path.join(dir, "clip.mp4"), type: "video", size: 24, mtime: 3000 },
        { name: ".h.png", path: path.join(dir, ".h.png"), type: "image", size: 18, mtime: 2000 },
        { name: "b.PNG", path: path.join(dir, "b.PNG"), type: "image", size: 15, mtime: 1000 },
      ],
    },
    { name: "get_media_files of a file answers 400", req: () => get(q("/api/get_media_files", { path: path.join(dir, "A.txt") })), status: 400, json: { detail: "Invalid directory path" } },
    { name: "get_media_files of a missing folder answers 400", req: () => get(q("/api/get_media_files", { path: path.join(dir, "missing") })), status: 400, json: { detail: "Invalid directory path" } },
    { name: "get_media_files without path answers 422", req: get("/api/get_media_files"), status: 422 },
    { name: "get_file_thumbnail of an image", req: () => get(q("/api/get_file_thumbnail", { file_path: path.join(dir, "b.PNG") })), json: () => ({ path: path.join(dir, "b.PNG"), type: "image", exists: true, can_preview: true }) },
    { name: "get_file_thumbnail of a document", req: () => get(q("/api/get_file_thumbnail", { file_path: path.join(dir, "A.txt") })), json: () => ({ path: path.join(dir, "A.txt"), type: "document", exists: true, can_preview: false }) },
    { name: "get_file_thumbnail of a missing file answers 404", req: () => get(q("/api/get_file_thumbnail", { file_path: path.join(dir, "gone.png") })), status: 404, json: { detail: "File not found" } },
    { name: "get_file_thumbnail without file_path answers 422", req: get("/api/get_file_thumbnail"), status: 422 },
    {
      name: "serve_file sends a video with its type and file name",
      req: () => get(q("/api/serve_file", { file_path: path.join(dir, "clip.mp4") })),
      check: (r) => {
        assert.equal(r.text, "clip.mp4".repeat(3));
        assert.equal(r.headers.get("content-type").split(";")[0], "video/mp4");
        assert.match(r.headers.get("content-disposition") ?? "", /clip\.mp4/);
      },
    },
    { name: "serve_file sends an image with an upper-case extension", req: () => get(q("/api/serve_file", { file_path: path.join(dir, "b.PNG") })), check: (r) => assert.equal(r.headers.get("content-type").split(";")[0], "image/png") },
    { name: "serve_file of a text file answers 400", req: () => get(q("/api/serve_file", { file_path: path.join(dir, "A.txt") })), status: 400, json: { detail: "File type not supported for preview" } },
    { name: "serve_file of a folder answers 400", req: () => get(q("/api/serve_file", { file_path: path.join(dir, "z", "pics.png") })), status: 400, json: { detail: "Path is not a file" } },
    { name: "serve_file of a missing file answers 404", req: () => get(q("/api/serve_file", { file_path: path.join(dir, "gone.mp4") })), status: 404, json: { detail: "File not found" } },
    { name: "serve_file without file_path answers 422", req: get("/api/serve_file"), status: 422 },
    {
      name: "get_file_info of a document",
      req: () => get(q("/api/get_file_info", { file_path: path.join(dir, "A.txt") })),
      check: (r) => {
        assert.deepEqual(Object.keys(r.json), ["name", "path", "type", "size", "mtime", "ctime", "is_directory", "is_media", "mime_type"]);
        const { ctime, ...rest } = r.json;
        assert.ok(typeof ctime === "number" && ctime > 0);
        assert.deepEqual(rest, { name: "A.txt", path: path.join(dir, "A.txt"), type: "document", size: 15, mtime: 1500, is_directory: false, is_media: false, mime_type: "text/plain" });
      },
    },
    { name: "get_file_info of an unknown type", req: () => get(q("/api/get_file_info", { file_path: path.join(dir, "data.qqq") })), check: (r) => assert.deepEqual([r.json.type, r.json.mime_type], ["file", "application/octet-stream"]) },
    { name: "get_file_info of a folder", req: () => get(q("/api/get_file_info", { file_path: path.join(dir, "z") })), check: (r) => assert.deepEqual([r.json.name, r.json.type, r.json.is_directory, r.json.is_media], ["z", "folder", true, false]) },
    { name: "get_file_info of a missing file answers 404", req: () => get(q("/api/get_file_info", { file_path: path.join(dir, "gone") })), status: 404, json: { detail: "File not found" } },
    { name: "get_file_info without file_path answers 422", req: get("/api/get_file_info"), status: 422 },
    // Only the refusals: a real folder would start the desktop's file manager.
    { name: "open_folder_in_explorer without path", req: post("/api/open_folder_in_explorer", {}), status: 400, json: { detail: "Missing folder path" } },
    { name: "open_folder_in_explorer with an empty path", req: post("/api/open_folder_in_explorer", { path: "" }), status: 400, json: { detail: "Missing folder path" } },
    { name: "open_folder_in_explorer of a missing folder", req: () => post("/api/open_folder_in_explorer", { path: path.join(dir, "missing") }), status: 404, json: { detail: "Folder not found" } },
    { name: "open_folder_in_explorer of a file", req: () => post("/api/open_folder_in_explorer", { path: path.join(dir, "A.txt") }), status: 400, json: { detail: "Path is not a directory" } },
    { name: "open_folder_in_explorer with a body that is not JSON", req: postRaw("/api/open_folder_in_explorer", "not json"), status: 500, check: (r) => assert.match(r.json.detail, /^Error opening folder: ./) },
  ]);
});

// ---------------------------------------------------------------------------------------------
describe("configuration endpoints", () => {
  let srv;
  let fake;
  let closed; // a loopback port nobody listens on
  before(async () => {
    fake = await startFake(SCENARIOS);
    closed = await freePort();
    // An empty resource folder: the built-in ComfyUI workflows would add their tools to every
    // listing below, which is about the cloud tools and their keys.
    srv = await startServer({ env: { OLLAMA_HOST: fake.url("ollama"), VELLORIN_RESOURCE_DIR: tempDir("vellorin-res-") } });
  });
  after(async () => {
    if (srv) await srv.stop();
    if (fake) await fake.close();
  });
  const S = () => srv;
  const oai = (key) => `${fake.url(key)}/v1`;
  const test_ = (body) => post("/api/config/test", body);
  const model_ = (body) => post("/api/config/test-model", body);

  test("exists and the default configuration in its order", async () => {
    assert.deepEqual((await call(srv, get("/api/config/exists"))).json, { exists: true });
    const cfg = (await call(srv, get("/api/config"))).json;
    assert.deepEqual(Object.keys(cfg), ["comfyui", "qwen", "ollama", "grsai"]);
    assert.deepEqual(cfg.comfyui, { url: "http://127.0.0.1:8188", local_start_url: "", api_key: "", models: {} });
    assert.match(cfg.qwen.url, /\/compatible-mode\/v1\/$/);
    assert.deepEqual([cfg.qwen.api_key, cfg.qwen.max_tokens, cfg.qwen.models], ["", 8192, { "qwen3.5-flash": { type: "text" }, "qwen3.5-plus": { type: "text" } }]);
    assert.deepEqual(cfg.ollama, { url: "http://localhost:11434", api_key: "", max_tokens: 8192, models: {} });
    assert.match(cfg.grsai.url, /\/v1$/);
    assert.deepEqual([cfg.grsai.api_key, cfg.grsai.models], ["", {}]);
    assert.deepEqual((await call(srv, get("/api/list_tools"))).json, []);
  });

  describe("provider test", () => {
    table(S, [
      {
        name: "OpenAI-compatible: the configured model answers",
        setup: () => fake.reset(),
        req: () => test_({ provider: "openai", url: `${oai("ok")}///`, api_key: " sk-test ", models: { "img-x": { type: "image" }, m2: { type: "text" } } }),
        json: { ok: true, message: "连接成功，测试模型：m2", status: "valid", tested_model: "m2" },
        check: () => {
          const [models] = fake.requests("ok", "GET /v1/models");
          assert.ok(models, "the catalogue was not read");
          const [completion] = fake.requests("ok", "POST /v1/chat/completions");
          assert.equal(completion.headers.authorization, "Bearer sk-test");
          assert.deepEqual(completion.body, { model: "m2", messages: [{ role: "user", content: "ping" }], max_tokens: 1, temperature: 0 });
        },
      },
      { name: "OpenAI-compatible: without a configured model a discovered one is tested", req: () => test_({ provider: "openai", url: oai("single"), api_key: "k" }), json: { ok: true, message: "连接成功，测试模型：only-one", status: "valid", tested_model: "only-one" } },
      { name: "OpenAI-compatible: nothing configured and an empty catalogue", req: () => test_({ provider: "openai", url: oai("nodata"), api_key: "k", models: {} }), json: { ok: false, message: "未发现可用文本模型，请先在设置中添加模型", status: "invalid", error_code: "model_not_found" } },
      { name: "OpenAI-compatible: nothing configured and an unreachable catalogue", req: () => test_({ provider: "openai", url: `http://127.0.0.1:${closed}/v1`, api_key: "k", models: null }), json: { ok: false, message: "无法连接到模型服务，请检查 API 地址或网络。", status: "unverified", error_code: "provider_unreachable" } },
      { name: "OpenAI-compatible: a configured model on an unreachable service", req: () => test_({ provider: "openai", url: `http://127.0.0.1:${closed}/v1`, api_key: "k", models: { m1: {} } }), json: { ok: false, message: "无法连接到服务器，请检查 API 地址", status: "unverified", error_code: "provider_unreachable" } },
      { name: "OpenAI-compatible: completion 401", req: () => test_({ provider: "openai", url: oai("badkey"), api_key: "k", models: { m1: { type: "text" } } }), json: { ok: false, message: "API 密钥无效，请检查后重试", status: "invalid", error_code: "invalid_api_key", tested_model: "m1" } },
      { name: "OpenAI-compatible: completion 429", req: () => test_({ provider: "openai", url: oai("ratelimit"), api_key: "k", models: { m1: { type: "text" } } }), json: { ok: false, message: "请求过于频繁，请稍后再试", status: "unverified", error_code: "rate_limit_exceeded", tested_model: "m1" } },
      { name: "an empty URL", req: test_({ provider: "openai", url: "///", api_key: "k" }), json: { ok: false, message: "API 地址不能为空", status: "unverified", error_code: "provider_url_missing" } },
      { name: "all fields null", req: test_({ provider: null, url: null, api_key: null, models: null }), json: { ok: false, message: "API 地址不能为空", status: "unverified", error_code: "provider_url_missing" } },
      {
        name: "Ollama: the first pulled model answers",
        setup: () => fake.reset(),
        req: () => test_({ provider: "ollama", url: `${fake.url("ollama")}/`, api_key: "" }),
        json: { ok: true, message: "连接成功，测试模型：llama3", status: "valid", tested_model: "llama3" },
        check: () => {
          const [gen] = fake.requests("ollama", "POST /api/generate");
          assert.deepEqual(gen.body, { model: "llama3", prompt: "ping", stream: false, options: { num_predict: 1 } });
          assert.equal(gen.headers.authorization, undefined);
        },
      },
      { name: "Ollama: the configured model is preferred", req: () => test_({ provider: "ollama", url: fake.url("ollama"), models: { qwen2: { type: "text" } } }), json: { ok: true, message: "连接成功，测试模型：qwen2", status: "valid", tested_model: "qwen2" } },
      { name: "Ollama: no pulled and no configured model", req: () => test_({ provider: "ollama", url: fake.url("ollama-empty") }), json: { ok: false, message: "未发现可用 Ollama 文本模型，请先拉取模型", status: "invalid", error_code: "model_not_found" } },
      { name: "Ollama: tags 401", req: () => test_({ provider: "ollama", url: fake.url("ollama-401") }), json: { ok: false, message: "鉴权失败，请检查配置", status: "invalid", error_code: "invalid_api_key" } },
      { name: "Ollama: tags 500 with details", req: () => test_({ provider: "ollama", url: fake.url("ollama-tags500") }), json: { ok: false, message: "Ollama 连接失败 (500)：tags broke", status: "unverified", error_code: "provider_unreachable" } },
      { name: "Ollama: generation 500 with an error text", req: () => test_({ provider: "ollama", url: fake.url("ollama-gen500") }), json: { ok: false, message: "Ollama 推理调用失败 (500)：boom", status: "unverified", error_code: "provider_request_failed", tested_model: "llama3" } },
      { name: "Ollama: generation 404", req: () => test_({ provider: "ollama", url: fake.url("ollama-gen404") }), json: { ok: false, message: "Ollama 推理调用失败 (404)：model not found", status: "invalid", error_code: "model_not_found", tested_model: "llama3" } },
      { name: "Ollama: a long non-JSON error body is cut to 180 characters", req: () => test_({ provider: "ollama", url: fake.url("ollama-genlong") }), json: { ok: false, message: `Ollama 推理调用失败 (500)：${"y".repeat(180)}`, status: "unverified", error_code: "provider_request_failed", tested_model: "llama3" } },
      { name: "Ollama: unreachable", req: () => test_({ provider: "ollama", url: `http://127.0.0.1:${closed}` }), json: { ok: false, message: "无法连接到服务器，请检查 API 地址", status: "unverified", error_code: "provider_unreachable" } },
    ]);
  });

  describe("model test", () => {
    table(S, [
      { name: "a text model that answers", req: () => model_({ provider: "openai", url: oai("ok"), api_key: "k", model_name: " m1 " }), json: { status: "valid", message: "模型 m1 校验通过，可以使用。", tested_model: "m1" } },
      { name: "an empty name", req: () => model_({ provider: "openai", url: oai("ok"), api_key: "k", model_name: "  " }), json: { status: "invalid", message: "模型名称不能为空", error_code: "model_not_found" } },
      { name: "an image model tests a discovered text model", req: () => model_({ provider: "openai", url: oai("single"), api_key: "k", model_name: "painter", model_type: "image" }), json: { status: "valid", message: "模型 painter 校验通过，可以使用。", tested_model: "only-one" } },
      { name: "a refused key", req: () => model_({ provider: "openai", url: oai("badkey"), api_key: "k", model_name: "m1", model_type: null }), json: { status: "invalid", message: "API 密钥无效，请检查后重试", error_code: "invalid_api_key", tested_model: "m1" } },
      { name: "an unreachable service", req: () => model_({ provider: "openai", url: `http://127.0.0.1:${closed}/v1`, api_key: "k", model_name: "m1" }), json: { status: "unverified", message: "无法连接到服务器，请检查 API 地址", error_code: "provider_unreachable", tested_model: "m1" } },
      { name: "an Ollama model that answers", req: () => model_({ provider: "ollama", url: fake.url("ollama"), model_name: "qwen2" }), json: { status: "valid", message: "模型 qwen2 校验通过，可以使用。", tested_model: "qwen2" } },
      { name: "no URL", req: model_({ provider: "openai", api_key: "k", model_name: "m1" }), json: { status: "invalid", message: "API 地址不能为空", error_code: "provider_url_missing", tested_model: "m1" } },
    ]);
  });

  describe("save", () => {
    let base;
    before(async () => (base = (await call(srv, get("/api/config"))).json));
    const save = (cfg) => call(srv, post("/api/config", cfg));
    const current = async () => (await call(srv, get("/api/config"))).json;
    const tested = () => fake.seen.filter((s) => s.route === "POST /v1/chat/completions").map((s) => `${s.key}:${s.body.model}`);
    const fakeai = (over = {}) => ({ url: oai("ok"), api_key: "k1", models: { m1: { type: "text" } }, ...over });
    const SAVED = { status: "success", message: "配置保存成功" };

    test("a new provider is tested, stored in memory and in the file", async () => {
      fake.reset();
      const r = await save({ ...base, fakeai: fakeai() });
      assert.deepEqual(r.json, SAVED);
      assert.deepEqual(tested(), ["ok:m1"]);
      assert.equal(fake.requests("ok", "POST /v1/chat/completions")[0].headers.authorization, "Bearer k1");
      assert.deepEqual((await current()).fakeai, fakeai());
      assert.match(fs.readFileSync(path.join(srv.dataDir, "config.toml"), "utf8"), /fakeai/);
    });

    test("adding a model tests only that model; a new key re-tests all", async () => {
      fake.reset();
      const models = { m1: { type: "text" }, m2: { type: "text" }, pic: { type: "image" } };
      assert.deepEqual((await save({ ...base, fakeai: fakeai({ models }) })).json, SAVED);
      assert.deepEqual(tested(), ["ok:m2"]);
      fake.reset();
      assert.deepEqual((await save({ ...base, fakeai: fakeai({ models, api_key: "k2" }) })).json, SAVED);
      assert.deepEqual(tested(), ["ok:m1", "ok:m2"]);
    });

    test("a failing model refuses the save and leaves the configuration unchanged", async () => {
      const before_ = await current();
      const r = await save({ ...base, fakeai: fakeai({ url: oai("badkey"), api_key: "k2", models: { m1: { type: "text" }, m2: { type: "text" } } }) });
      assert.deepEqual(r.json, {
        status: "error",
        message: "模型 fakeai:m1 校验未通过，配置未保存：API 密钥无效，请检查后重试",
        provider: "fakeai",
        model_name: "m1",
        validation_status: "invalid",
        error_code: "invalid_api_key",
        tested_model: "m1",
      });
      assert.deepEqual(await current(), before_);
    });

    test("a provider with text models but no key is stored without a test", async () => {
      fake.reset();
      const cfg = { ...(await current()), nokey: { url: oai("badkey"), api_key: "  ", models: { x: {} } } };
      assert.deepEqual((await save(cfg)).json, SAVED);
      assert.deepEqual(fake.requests("badkey"), []);
    });

    test("urls and keys are stored trimmed, the trailing slash kept", async () => {
      const cfg = { ...(await current()), trimmed: { url: `  http://127.0.0.1:${closed}/v1/  `, api_key: "\tsk-t  ", local_start_url: " /opt/x ", models: {} } };
      assert.deepEqual((await save(cfg)).json, SAVED);
      const t = (await current()).trimmed;
      assert.deepEqual([t.url, t.api_key, t.local_start_url], [`http://127.0.0.1:${closed}/v1/`, "sk-t", "/opt/x"]);
    });

    test("the tool list follows the saved keys at once", async () => {
      const cfg = await current();
      assert.deepEqual((await save({ ...cfg, grsai: { url: `http://127.0.0.1:${closed}/v1`, api_key: "g-key", models: {} } })).json, SAVED);
      assert.deepEqual((await call(srv, get("/api/list_tools"))).json, [
        { id: "generate_image_by_gpt_image_1_grsai", provider: "grsai", type: "image", display_name: "GPT Image 1" },
        { id: "generate_image_by_nano_banana_grsai", provider: "grsai", type: "image", display_name: "Nano Banana (Grsai)" },
        { id: "generate_video_by_sora2_grsai", provider: "grsai", type: "video", display_name: "Sora-2 Video (Grsai)" },
      ]);
      const { grsai, ...withoutGrsai } = cfg;
      assert.deepEqual((await save(withoutGrsai)).json, SAVED);
      assert.deepEqual((await call(srv, get("/api/list_tools"))).json, []);
      assert.equal((await current()).grsai, undefined);
    });

    test("a timing-out service refuses the save as unverified", { timeout: 60000 }, async () => {
      const r = await save({ ...(await current()), slowai: { url: oai("slow"), api_key: "k", models: { s1: { type: "text" } } } });
      assert.deepEqual(r.json, {
        status: "error",
        message: "模型 slowai:s1 校验未通过，配置未保存：连接超时，请检查网络或 API 地址",
        provider: "slowai",
        model_name: "s1",
        validation_status: "unverified",
        error_code: "provider_timeout",
        tested_model: "s1",
      });
      assert.equal((await current()).slowai, undefined);
    });

    test("exists turns false when config.toml is gone", async () => {
      fs.rmSync(path.join(srv.dataDir, "config.toml"));
      assert.deepEqual((await call(srv, get("/api/config/exists"))).json, { exists: false });
    });
  });
});

// ---------------------------------------------------------------------------------------------
describe("model listing", () => {
  let fake;
  let closed;
  before(async () => {
    fake = await startFake({
      ...SCENARIOS,
      nonauth: { "GET /models": catalogue("m1"), "POST /chat/completions": COMPLETION_OK }, // matched by path suffix
    });
    closed = await freePort();
  });
  after(async () => fake && (await fake.close()));

  // config.toml whose ollama section has no url, so OLLAMA_HOST applies, and one provider
  // that is down (written to the file because a save would refuse it).
  const startWith = async (ollamaHost) => {
    const dataDir = tempDir("vellorin-data-");
    fs.writeFileSync(
      path.join(dataDir, "config.toml"),
      `[ollama]\napi_key = ""\nmax_tokens = 8192\n\n[down]\nurl = "http://127.0.0.1:${closed}/v1"\napi_key = "k"\n\n[down.models.d1]\ntype = "text"\n`,
    );
    return startServer({ userDataDir: dataDir, env: { OLLAMA_HOST: ollamaHost } });
  };

  test("Ollama models first, then every keyed provider's text models with their validation", async () => {
    const srv = await startWith(fake.url("ollama"));
    try {
      const base = (await call(srv, get("/api/config"))).json;
      // A loopback base whose text holds the DashScope host and /compatible-mode: a catalogue
      // that is not taken as complete.
      const nonauthUrl = `${fake.url("nonauth")}/${new URL(base.qwen.url).host}/compatible-mode/v1`;
      const okUrl = `${fake.url("ok")}/v1`;
      const cfg = {
        ...base,
        fakeai: { url: ` ${okUrl}/ `, api_key: "k", models: { m1: { type: "text" }, missing: { type: "text" }, notype: {}, emptytype: { type: "" }, pic: { type: "image" } } },
        nonauth: { url: nonauthUrl, api_key: "k", models: { ghost: { type: "text" } } },
      };
      const saved = await call(srv, post("/api/config", cfg));
      assert.equal(saved.json.status, "success", saved.text);
      fake.reset();
      const first = await call(srv, get("/api/list_models"));
      assert.equal(first.status, 200);
      const byProvider = {
        down: [{ provider: "down", model: "d1", url: `http://127.0.0.1:${closed}/v1`, type: "text", validation_status: "unverified", validation_error_code: "provider_unreachable", validation_message: "无法连接到模型服务，请检查 API 地址或网络。" }],
        fakeai: [
          { provider: "fakeai", model: "m1", url: `${okUrl}/`, type: "text", validation_status: "valid" },
          { provider: "fakeai", model: "missing", url: `${okUrl}/`, type: "text", validation_status: "invalid", validation_error_code: "model_not_found", validation_message: "模型 missing 不在服务端模型列表中，请检查模型名称是否正确。" },
          { provider: "fakeai", model: "notype", url: `${okUrl}/`, type: "text", validation_status: "valid" },
        ],
        nonauth: [{ provider: "nonauth", model: "ghost", url: nonauthUrl, type: "text", validation_status: "unverified", validation_message: "模型 ghost 没出现在服务端模型列表中，将在实际调用时继续确认。" }],
      };
      assert.ok("down" in cfg, "the file's provider was not loaded");
      assert.deepEqual(first.json, [
        { provider: "ollama", model: "llama3", url: fake.url("ollama"), type: "text", validation_status: "valid" },
        { provider: "ollama", model: "qwen2", url: fake.url("ollama"), type: "text", validation_status: "valid" },
        ...Object.keys(cfg).flatMap((k) => byProvider[k] ?? []),
      ]);
      assert.equal(fake.requests("ollama", "GET /api/tags").length, 1);
      assert.equal(fake.requests("ok", "GET /v1/models").length, 1, "one catalogue read per provider");
      await call(srv, get("/api/list_models"));
      assert.equal(fake.requests("ollama", "GET /api/tags").length, 1, "the Ollama list was not cached");
    } finally {
      await srv.stop();
    }
  });

  test("a failing Ollama lists no Ollama model and is not asked again at once", async () => {
    const srv = await startWith(fake.url("ollama-tags500"));
    try {
      fake.reset();
      const listing = async () => (await call(srv, get("/api/list_models"))).json.filter((m) => m.provider === "ollama");
      assert.deepEqual(await listing(), []);
      assert.deepEqual(await listing(), []);
      assert.equal(fake.requests("ollama-tags500").length, 1);
    } finally {
      await srv.stop();
    }
  });
});
