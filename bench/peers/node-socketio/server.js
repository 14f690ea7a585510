#!/usr/bin/env node
// Reference realtime peer: the HTTP shell and the Socket.IO channel of vellorin-server, built on the
// npm socket.io server. The conformance suite runs against it to prove the suite itself, and the
// benchmarks use it as the baseline.
"use strict";

const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const { Server: EngineServer } = require("engine.io");
const { Server: SocketServer } = require("socket.io");

function _argPort(argv) {
  const i = argv.indexOf("--port");
  if (i >= 0 && argv[i + 1]) return Number.parseInt(argv[i + 1], 10);
  const eq = argv.find((a) => a.startsWith("--port="));
  if (eq) return Number.parseInt(eq.slice(7), 10);
  return 57988;
}

function _envInt(name, fallback) {
  const v = Number.parseInt(process.env[name] ?? "", 10);
  return Number.isFinite(v) && v > 0 ? v : fallback;
}

const PORT = _argPort(process.argv.slice(2));
const PING_INTERVAL_MS = _envInt("VELLORIN_SIO_PING_INTERVAL_MS", 25000);
const PING_TIMEOUT_MS = _envInt("VELLORIN_SIO_PING_TIMEOUT_MS", 20000);
const TEST_HOOKS = process.env.VELLORIN_TEST_HOOKS === "1";
const UI_DIST_DIR = process.env.UI_DIST_DIR || path.join(__dirname, "..", "react", "dist");
const ALLOWED_ORIGINS = new Set(
  (process.env.VELLORIN_ALLOWED_ORIGINS ?? "")
    .split(",")
    .map((s) => s.trim())
    .filter(Boolean),
);

const NO_CACHE = {
  "Cache-Control": "no-store, no-cache, must-revalidate, max-age=0",
  Pragma: "no-cache",
  Expires: "0",
};

const LOOPBACK_HOSTS = new Set(["127.0.0.1", "localhost", "[::1]"]);

// A Host header is "name" or "name:port"; for IPv6 the name is bracketed.
function _isLoopbackHost(host) {
  if (typeof host !== "string" || host === "") return false;
  const m = /^(\[[^\]]*\]|[^:]+)(?::(\d{1,5}))?$/.exec(host.toLowerCase());
  return m !== null && LOOPBACK_HOSTS.has(m[1]);
}

function _isLoopbackOrigin(origin) {
  let u;
  try {
    u = new URL(origin);
  } catch {
    return false;
  }
  if (u.protocol !== "http:" && u.protocol !== "https:") return false;
  return LOOPBACK_HOSTS.has(u.hostname.toLowerCase()) && u.origin === origin.toLowerCase();
}

function _originAllowed(origin) {
  return origin === undefined || ALLOWED_ORIGINS.has(origin) || _isLoopbackOrigin(origin);
}

// ---- recent terminal events, replayed to every new client ----
const RECENT_MAX = 50;
const RECENT_TTL_SEC = 600;
const REMEMBERED_TYPES = new Set(["ostrel_render_result", "error", "done"]);
let recentEvents = [];

function _recentEvents() {
  const now = Date.now() / 1000;
  recentEvents = recentEvents.filter(([t]) => now - t <= RECENT_TTL_SEC);
  return recentEvents.map(([, p]) => p);
}

// ---- Socket.IO ----
const engine = new EngineServer({
  pingInterval: PING_INTERVAL_MS,
  pingTimeout: PING_TIMEOUT_MS,
  maxHttpBufferSize: 1e6,
  cors: {
    origin: (origin, cb) => cb(null, origin !== undefined && _originAllowed(origin)),
    credentials: true,
    methods: ["GET", "POST", "OPTIONS"],
  },
});
const io = new SocketServer();
io.bind(engine);

io.on("connection", (socket) => {
  socket.emit("connected", { status: "connected" });
  try {
    for (const payload of _recentEvents()) socket.emit("session_update", payload);
  } catch (e) {
    console.error("replay failed:", e);
  }
  socket.on("ping", (data) => socket.emit("pong", data));
});

function broadcastSessionUpdate(sessionId, canvasId, event) {
  const payload = { canvas_id: canvasId, session_id: sessionId, ...event };
  if (REMEMBERED_TYPES.has(payload.type)) {
    recentEvents.push([Date.now() / 1000, payload]);
    if (recentEvents.length > RECENT_MAX) recentEvents = recentEvents.slice(-RECENT_MAX);
  }
  for (const socket of io.of("/").sockets.values()) socket.emit("session_update", payload);
}

// ---- HTTP ----
function _sendJson(res, status, body) {
  const data = Buffer.from(JSON.stringify(body));
  res.writeHead(status, { "Content-Type": "application/json", "Content-Length": data.length });
  res.end(data);
}

const FORCED_TYPES = [
  [".mjs", "application/javascript"],
  [".js", "application/javascript"],
  [".css", "text/css"],
  [".wasm", "application/wasm"],
  [".html", "text/html; charset=utf-8"],
  [".json", "application/json"],
  [".svg", "image/svg+xml"],
  [".png", "image/png"],
];

function _contentType(p) {
  const lower = p.toLowerCase();
  for (const [ext, type] of FORCED_TYPES) if (lower.endsWith(ext)) return type;
  return "application/octet-stream";
}

function _sendFile(res, file, method) {
  let data;
  try {
    data = fs.readFileSync(file);
  } catch {
    _sendJson(res, 500, { detail: "Internal Server Error" });
    return;
  }
  res.writeHead(200, { "Content-Type": _contentType(file), "Content-Length": data.length, ...NO_CACHE });
  res.end(method === "HEAD" ? undefined : data);
}

function _serveUi(req, res, pathname) {
  let root;
  try {
    root = fs.realpathSync(UI_DIST_DIR);
  } catch {
    root = path.resolve(UI_DIST_DIR);
  }
  let rel;
  try {
    rel = decodeURIComponent(pathname.slice(1));
  } catch {
    _sendJson(res, 404, { detail: "Not Found" });
    return;
  }
  let target = path.resolve(root, rel);
  try {
    target = fs.realpathSync(target);
  } catch {
    // a missing file falls back to index.html below
  }
  if (target !== root && !target.startsWith(root + path.sep)) {
    _sendJson(res, 404, { detail: "Not Found" });
    return;
  }
  let isFile = false;
  try {
    isFile = fs.statSync(target).isFile();
  } catch {
    isFile = false;
  }
  _sendFile(res, isFile ? target : path.join(root, "index.html"), req.method);
}

function _readJsonBody(req, cb) {
  const chunks = [];
  let size = 0;
  req.on("data", (c) => {
    size += c.length;
    if (size > 1 << 20) req.destroy();
    else chunks.push(c);
  });
  req.on("end", () => {
    try {
      cb(null, JSON.parse(Buffer.concat(chunks).toString("utf8") || "null"));
    } catch (e) {
      cb(e);
    }
  });
}

function _testHook(req, res, pathname) {
  if (pathname === "/api/__test/broadcast") {
    _readJsonBody(req, (err, body) => {
      if (err || !body || typeof body.session_id !== "string" || typeof body.event !== "object" || !body.event) {
        _sendJson(res, 422, { detail: "invalid body" });
        return;
      }
      broadcastSessionUpdate(body.session_id, body.canvas_id ?? null, body.event);
      _sendJson(res, 200, { ok: true });
    });
    return true;
  }
  if (pathname === "/api/__test/close_all") {
    req.resume();
    req.on("end", () => {
      for (const client of Object.values(engine.clients)) client.close();
      _sendJson(res, 200, { ok: true });
    });
    return true;
  }
  return false;
}

function _health() {
  return {
    ok: true,
    ts: Math.floor(Date.now() / 1000),
    pid: process.pid,
    version: process.env.CONTENT_SERVER_VERSION || null,
    uiDistDir: UI_DIST_DIR,
    userDataDir: process.env.USER_DATA_DIR || null,
    isPackaged: process.env.IS_PACKAGED === "1",
  };
}

const server = http.createServer((req, res) => {
  if (!_isLoopbackHost(req.headers.host)) {
    _sendJson(res, 403, { detail: "Forbidden" });
    return;
  }
  const pathname = req.url.split("?", 1)[0];
  if (pathname.startsWith("/socket.io/")) {
    if (!_originAllowed(req.headers.origin)) {
      _sendJson(res, 403, { code: 4, message: "Forbidden" });
      return;
    }
    engine.handleRequest(req, res);
    return;
  }
  if (req.method === "POST" && TEST_HOOKS && pathname.startsWith("/api/__test/") && _testHook(req, res, pathname)) return;
  if (req.method !== "GET" && req.method !== "HEAD") {
    _sendJson(res, 405, { detail: "Method Not Allowed" });
    return;
  }
  if (pathname === "/api/health") {
    _sendJson(res, 200, _health());
    return;
  }
  _serveUi(req, res, pathname);
});

server.on("upgrade", (req, socket, head) => {
  const pathname = req.url.split("?", 1)[0];
  if (!_isLoopbackHost(req.headers.host) || !_originAllowed(req.headers.origin) || !pathname.startsWith("/socket.io/")) {
    socket.on("error", () => {});
    socket.end("HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // engine.io answers an EIO=3 upgrade with 101 before refusing it; refuse it up front instead
  if (new URLSearchParams(req.url.slice(pathname.length + 1)).get("EIO") !== "4") {
    socket.on("error", () => {});
    const msg = "Unsupported protocol version";
    socket.end(`HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: ${msg.length}\r\n\r\n${msg}`);
    return;
  }
  engine.handleUpgrade(req, socket, head);
});

server.keepAliveTimeout = 30000;
server.listen(PORT, "127.0.0.1", () => {
  console.log(`peer listening on 127.0.0.1:${PORT}, UI_DIST_DIR: ${process.env.UI_DIST_DIR ?? ""}`);
});

for (const sig of ["SIGTERM", "SIGINT"]) process.on(sig, () => process.exit(0));
