"use strict";
// Wire-level helpers: bounded HTTP requests, a raw Engine.IO client for polling and WebSocket, and
// socket.io-client wrappers that record every event in arrival order.

const http = require("node:http");
const WebSocket = require("ws");
const { io } = require("socket.io-client");

const DEFAULT_TIMEOUT_MS = 5000;
const SEP = "\x1e";

function withTimeout(promise, ms, label) {
  let timer;
  const guard = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${label}`)), ms);
  });
  return Promise.race([promise, guard]).finally(() => clearTimeout(timer));
}

const keepAlive = new http.Agent({ keepAlive: true, maxSockets: 4 });

// One HTTP request on loopback. `agent: false` (the default) gives every request its own connection,
// which is what the long-polling cases need: a held GET must not block a POST of the same session.
// The returned promise carries `sent`, which resolves once the whole request is written.
function request(base, { method = "GET", path = "/", headers = {}, body, timeout = DEFAULT_TIMEOUT_MS, agent = false } = {}) {
  const url = new URL(path, base);
  let markSent;
  const sent = new Promise((r) => (markSent = r));
  const answer = new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : Buffer.isBuffer(body) ? body : Buffer.from(body);
    const hdrs = { ...headers };
    if (payload !== undefined && !Object.keys(hdrs).some((k) => k.toLowerCase() === "content-type")) {
      hdrs["Content-Type"] = "text/plain;charset=UTF-8";
    }
    if (payload !== undefined) hdrs["Content-Length"] = payload.length;
    const req = http.request(
      { host: url.hostname, port: url.port, path: url.pathname + url.search, method, headers: hdrs, agent },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => {
          const buf = Buffer.concat(chunks);
          resolve({
            status: res.statusCode,
            headers: res.headers,
            body: buf,
            text: buf.toString("utf8"),
            json() {
              return JSON.parse(buf.toString("utf8"));
            },
          });
        });
        res.on("error", reject);
      },
    );
    req.setTimeout(timeout, () => req.destroy(new Error(`HTTP ${method} ${path} timed out after ${timeout} ms`)));
    req.on("error", reject);
    req.on("finish", markSent);
    req.end(payload);
  });
  answer.sent = sent;
  return answer;
}

// Resolves once the server has taken in a request that it answers only later (a held GET): the
// request is written, and then a request on another connection has had its answer. The server reads
// and dispatches on one loop in the order the bytes arrive, so the earlier request has had its turn.
async function reachedServer(base, pending) {
  await pending.sent;
  const res = await request(base, { path: "/api/health" });
  if (res.status !== 200) throw new Error(`health answered ${res.status} while waiting for a request to land`);
}

function postJson(base, path, obj, opts = {}) {
  return request(base, {
    method: "POST",
    path,
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(obj),
    agent: keepAlive,
    ...opts,
  });
}

async function broadcast(base, sessionId, canvasId, event) {
  const res = await postJson(base, "/api/__test/broadcast", { session_id: sessionId, canvas_id: canvasId, event });
  if (res.status !== 200) throw new Error(`broadcast hook answered ${res.status}: ${res.text}`);
  return res.json();
}

async function closeAll(base) {
  const res = await postJson(base, "/api/__test/close_all", {});
  if (res.status !== 200) throw new Error(`close_all hook answered ${res.status}: ${res.text}`);
  return res.json();
}

// ---- raw Engine.IO over long-polling ----
function eioPath(query) {
  const q = new URLSearchParams({ EIO: "4", transport: "polling", ...query });
  return `/socket.io/?${q}`;
}

async function pollHandshake(base, { headers = {} } = {}) {
  const res = await request(base, { path: eioPath({ t: "hs" }), headers });
  if (res.status !== 200 || res.text[0] !== "0") {
    throw new Error(`polling handshake failed: ${res.status} ${res.text}`);
  }
  return { res, open: JSON.parse(res.text.slice(1)) };
}

function pollGet(base, sid, opts = {}) {
  return request(base, { path: eioPath({ sid }), ...opts });
}

function pollPost(base, sid, body, opts = {}) {
  return request(base, { method: "POST", path: eioPath({ sid }), body, ...opts });
}

function splitPayload(text) {
  return text === "" ? [] : text.split(SEP);
}

// A polling session that has joined the default namespace and drained what the server sent on join.
async function pollSession(base, opts = {}) {
  const { open } = await pollHandshake(base, opts);
  const sid = open.sid;
  const post = await pollPost(base, sid, "40", opts);
  if (post.status !== 200 || post.text !== "ok") throw new Error(`POST 40 answered ${post.status} ${post.text}`);
  const seen = [];
  const deadline = Date.now() + DEFAULT_TIMEOUT_MS;
  while (!seen.some((p) => p.startsWith('42["connected"'))) {
    if (Date.now() > deadline) throw new Error(`no \`connected\` on polling, got ${JSON.stringify(seen)}`);
    const get = await pollGet(base, sid, opts);
    if (get.status !== 200) throw new Error(`GET answered ${get.status} ${get.text}`);
    seen.push(...splitPayload(get.text));
  }
  return { sid, open, seen };
}

// ---- raw Engine.IO over WebSocket ----
// Queues every message so a test can await them in order; exposes the close code.
class RawWs {
  constructor(url, { headers = {}, maxPayload } = {}) {
    this.url = url;
    this.messages = [];
    this.waiters = [];
    this.closeInfo = null;
    this.ws = new WebSocket(url, { headers, perMessageDeflate: false, maxPayload: maxPayload ?? 64 * 1024 * 1024 });
    this.opened = new Promise((resolve, reject) => {
      this.ws.once("open", resolve);
      this.ws.once("unexpected-response", (_req, res) => {
        const err = new Error(`WebSocket refused with HTTP ${res.statusCode}`);
        err.status = res.statusCode;
        res.resume();
        reject(err);
      });
      this.ws.once("error", reject);
    });
    this.opened.catch(() => {});
    this.closed = new Promise((resolve) => {
      this.ws.once("close", (code, reason) => {
        this.closeInfo = { code, reason: reason.toString() };
        resolve(this.closeInfo);
        this._wake();
      });
    });
    this.ws.on("error", () => {});
    this.ws.on("message", (data, isBinary) => {
      this.messages.push(isBinary ? Buffer.from(data) : data.toString("utf8"));
      this._wake();
    });
  }

  _wake() {
    const w = this.waiters;
    this.waiters = [];
    for (const fn of w) fn();
  }

  // Next message, or an error if the socket closes or nothing arrives in time.
  async next(timeout = DEFAULT_TIMEOUT_MS, label = "next WebSocket message") {
    const deadline = Date.now() + timeout;
    for (;;) {
      if (this.messages.length) return this.messages.shift();
      if (this.closeInfo) throw new Error(`WebSocket closed (${this.closeInfo.code}) while waiting for ${label}`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out after ${timeout} ms: ${label}`);
      await new Promise((resolve) => {
        const t = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(t);
          resolve();
        });
      });
    }
  }

  // Skips server pings and other traffic until a message matching `pred` arrives.
  async nextMatching(pred, timeout = DEFAULT_TIMEOUT_MS, label = "matching WebSocket message") {
    const deadline = Date.now() + timeout;
    for (;;) {
      const m = await this.next(Math.max(1, deadline - Date.now()), label);
      if (pred(m)) return m;
    }
  }

  send(data) {
    this.ws.send(data);
  }

  waitClosed(timeout = DEFAULT_TIMEOUT_MS, label = "WebSocket close") {
    return withTimeout(this.closed, timeout, label);
  }

  terminate() {
    if (!this.closeInfo) this.ws.terminate();
  }
}

function wsUrl(base, query = {}) {
  const q = new URLSearchParams({ EIO: "4", transport: "websocket", ...query });
  return `${base.replace(/^http/, "ws")}/socket.io/?${q}`;
}

// A WebSocket-only session that has joined the default namespace and seen `connected`.
async function wsSession(base, opts = {}) {
  const ws = new RawWs(wsUrl(base), opts);
  await withTimeout(ws.opened, DEFAULT_TIMEOUT_MS, "WebSocket open");
  const first = await ws.next(DEFAULT_TIMEOUT_MS, "open packet");
  if (typeof first !== "string" || first[0] !== "0") throw new Error(`expected open packet, got ${first}`);
  const open = JSON.parse(first.slice(1));
  ws.send("40");
  const seen = [];
  const deadline = Date.now() + DEFAULT_TIMEOUT_MS;
  for (;;) {
    const m = await ws.next(Math.max(1, deadline - Date.now()), "connected");
    seen.push(m);
    if (typeof m === "string" && m.startsWith('42["connected"')) break;
  }
  return { ws, open, seen };
}

// ---- socket.io-client ----
// Every event lands in `events` in arrival order; listeners are attached before connecting so the
// very first event is seen.
class Recorder {
  constructor(socket) {
    this.socket = socket;
    this.events = [];
    this.disconnects = [];
    this.waiters = new Set();
    socket.onAny((name, ...args) => {
      this.events.push({ name, args });
      this._wake();
    });
    socket.on("disconnect", (reason) => {
      this.disconnects.push(reason);
      this._wake();
    });
    socket.on("connect", () => this._wake());
  }

  _wake() {
    for (const w of [...this.waiters]) w();
  }

  named(name) {
    return this.events.filter((e) => e.name === name);
  }

  until(pred, timeout = DEFAULT_TIMEOUT_MS, label = "condition") {
    if (pred()) return Promise.resolve();
    let check;
    let poll;
    const met = new Promise((resolve) => {
      check = () => {
        if (pred()) resolve();
      };
      this.waiters.add(check);
      // predicates may also look at state outside the recorder (engine events, flags)
      poll = setInterval(check, 20);
    });
    return withTimeout(met, timeout, label).finally(() => {
      this.waiters.delete(check);
      clearInterval(poll);
    });
  }
}

function client(base, opts = {}) {
  const socket = io(base, {
    forceNew: true,
    autoConnect: false,
    reconnectionDelay: 200,
    reconnectionDelayMax: 1000,
    timeout: 5000,
    ...opts,
  });
  const rec = new Recorder(socket);
  return { socket, rec };
}

async function connectedClient(base, opts = {}) {
  const c = client(base, opts);
  c.socket.connect();
  await c.rec.until(() => c.rec.named("connected").length > 0, DEFAULT_TIMEOUT_MS, "`connected` event");
  return c;
}

// Round trip through the server's `ping` handler; used as a barrier: anything the server sent to this
// socket before handling the ping has arrived once the matching pong is here.
async function pingBarrier(c, token = `barrier-${Math.random()}`) {
  const before = c.rec.events.length;
  c.socket.emit("ping", { barrier: token });
  await c.rec.until(
    () => c.rec.events.slice(before).some((e) => e.name === "pong" && e.args[0] && e.args[0].barrier === token),
    DEFAULT_TIMEOUT_MS,
    "barrier pong",
  );
}

module.exports = {
  SEP,
  withTimeout,
  request,
  reachedServer,
  postJson,
  broadcast,
  closeAll,
  eioPath,
  pollHandshake,
  pollGet,
  pollPost,
  pollSession,
  splitPayload,
  RawWs,
  wsUrl,
  wsSession,
  client,
  connectedClient,
  pingBarrier,
  DEFAULT_TIMEOUT_MS,
};
