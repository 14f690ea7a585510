// Reference peer: the canvas and chat-session routes the benchmark drives, on Node's http module
// and better-sqlite3, with the same schema and the same per-operation connections (WAL, busy
// waits) as the server. Usage: node server.js --port N   (USER_DATA_DIR from the environment)
import Database from "better-sqlite3";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

const portArg = process.argv.indexOf("--port");
const port = portArg > 0 ? Number(process.argv[portArg + 1]) : 0;
const dataDir = process.env.USER_DATA_DIR || path.resolve("user_data");
fs.mkdirSync(dataDir, { recursive: true });
const dbPath = path.join(dataDir, "vellorin.db");
const NOW = "STRFTIME('%Y-%m-%dT%H:%M:%fZ', 'now')";

{
  const db = new Database(dbPath, { timeout: 10000 });
  db.pragma("journal_mode = WAL");
  db.pragma("synchronous = NORMAL");
  db.exec(`
    CREATE TABLE IF NOT EXISTS canvases (id TEXT PRIMARY KEY, name TEXT NOT NULL, data TEXT, description TEXT DEFAULT '',
      thumbnail TEXT DEFAULT '', created_at TEXT DEFAULT (${NOW}), updated_at TEXT DEFAULT (${NOW}));
    CREATE INDEX IF NOT EXISTS idx_canvases_updated_at ON canvases(updated_at DESC, id DESC);
    CREATE TABLE IF NOT EXISTS chat_sessions (id TEXT PRIMARY KEY, canvas_id TEXT, created_at TEXT DEFAULT (${NOW}),
      updated_at TEXT DEFAULT (${NOW}), title TEXT, model TEXT, provider TEXT);
    CREATE INDEX IF NOT EXISTS idx_chat_sessions_updated_at ON chat_sessions(updated_at DESC, id DESC);
    CREATE TABLE IF NOT EXISTS chat_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT, role TEXT, message TEXT,
      created_at TEXT DEFAULT (${NOW}), updated_at TEXT DEFAULT (${NOW}));
    CREATE INDEX IF NOT EXISTS idx_chat_messages_session_id_id ON chat_messages(session_id, id);
    INSERT OR IGNORE INTO canvases (id, name) VALUES ('default', '默认画布');
  `);
  db.close();
}

function writer() {
  const db = new Database(dbPath, { timeout: 30000 });
  db.pragma("busy_timeout = 10000");
  db.pragma("synchronous = NORMAL");
  return db;
}
const reader = () => new Database(dbPath, { timeout: 5000 });

function titleOf(message) {
  let text = "";
  const c = message && message.content;
  if (typeof c === "string") text = c;
  else if (Array.isArray(c)) {
    const part = c.find((p) => p && typeof p === "object" && p.type === "text" && typeof p.text === "string");
    if (part) text = part.text;
  } else if (c && typeof c === "object" && typeof c.text === "string") text = c.text;
  text = text.trim();
  if (!text) return "";
  const line = text.split(/\r\n|\r|\n/).find((l) => l.trim()) || "";
  return [...line.trim()].slice(0, 200).join("");
}

function listSessions(db, canvasId) {
  const rows = canvasId
    ? db.prepare("SELECT id, title, model, provider, created_at, updated_at FROM chat_sessions WHERE canvas_id = ? ORDER BY updated_at DESC, id DESC").all(canvasId)
    : db.prepare("SELECT id, title, model, provider, created_at, updated_at FROM chat_sessions ORDER BY updated_at DESC, id DESC").all();
  const first = db.prepare("SELECT message FROM chat_messages WHERE session_id = ? ORDER BY id ASC LIMIT 1");
  const update = db.prepare(`UPDATE chat_sessions SET title = ?, updated_at = ${NOW} WHERE id = ?`);
  db.transaction(() => {
    for (const row of rows) {
      if (typeof row.title === "string" && row.title.trim()) continue;
      const m = first.get(row.id);
      if (!m || !m.message) continue;
      let parsed;
      try { parsed = JSON.parse(m.message); } catch { continue; }
      const title = titleOf(parsed);
      if (!title) continue;
      update.run(title, row.id);
      row.title = title;
    }
  })();
  return rows;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

function send(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) });
  res.end(body);
}

async function handle(req, res) {
  const url = new URL(req.url, "http://127.0.0.1");
  const parts = url.pathname.split("/").filter(Boolean);
  if (req.method === "GET" && url.pathname === "/api/health") return send(res, 200, { ok: true });
  if (req.method === "GET" && url.pathname === "/api/list_chat_sessions") {
    const db = reader();
    try { return send(res, 200, listSessions(db, "")); } finally { db.close(); }
  }
  if (req.method === "POST" && url.pathname === "/api/canvas/create_empty") {
    const body = JSON.parse(await readBody(req));
    const db = writer();
    try {
      db.prepare(`INSERT INTO canvases (id, name, created_at, updated_at) VALUES (?, ?, ${NOW}, ${NOW})`).run(body.canvas_id, body.name);
      if (body.session_id) {
        const tm = body.text_model && typeof body.text_model === "object" ? body.text_model : {};
        db.prepare("INSERT OR IGNORE INTO chat_sessions (id, model, provider, canvas_id, title) VALUES (?, ?, ?, ?, ?)")
          .run(body.session_id, tm.model ?? null, tm.provider ?? null, body.canvas_id, "新建聊天");
      }
    } finally { db.close(); }
    return send(res, 200, { id: body.canvas_id });
  }
  if (parts.length === 3 && parts[0] === "api" && parts[1] === "canvas" && req.method === "GET") {
    const db = reader();
    try {
      const row = db.prepare("SELECT data, name FROM canvases WHERE id = ?").get(parts[2]);
      if (!row) return send(res, 200, null);
      return send(res, 200, { data: row.data ? JSON.parse(row.data) : {}, name: row.name, sessions: listSessions(db, parts[2]) });
    } finally { db.close(); }
  }
  if (parts.length === 4 && parts[1] === "canvas" && parts[3] === "save" && req.method === "POST") {
    const body = JSON.parse(await readBody(req));
    if (!("data" in body) || !("thumbnail" in body)) return send(res, 500, { detail: "Internal Server Error" });
    const db = writer();
    try {
      db.prepare(`UPDATE canvases SET data = ?, thumbnail = ?, updated_at = ${NOW} WHERE id = ?`).run(JSON.stringify(body.data), body.thumbnail, parts[2]);
    } finally { db.close(); }
    return send(res, 200, { id: parts[2] });
  }
  return send(res, 404, { detail: "Not Found" });
}

const server = http.createServer((req, res) => {
  handle(req, res).catch((e) => {
    if (!res.headersSent) send(res, 500, { detail: "Internal Server Error" });
  });
});
server.keepAliveTimeout = 120000;
server.listen(port, "127.0.0.1", () => console.log(`listening on ${server.address().port}`));
for (const sig of ["SIGINT", "SIGTERM"]) process.on(sig, () => server.close(() => process.exit(0)));
