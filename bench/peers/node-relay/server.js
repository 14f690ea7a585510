"use strict";
// Reference chat relay for the chat benchmark: POST /api/chat streams one chat completion from an
// OpenAI-compatible service with the openai package and relays every content delta to all
// Socket.IO clients as `session_update` {type: "delta", text}, then {type: "done"};
// POST /api/cancel/{id} aborts the stream (which closes its connection) and answers at once.
// Usage: node server.js --port N        (the service's key: OPENAI_API_KEY, default a placeholder)

const http = require("node:http");
const { Server } = require("socket.io");
const OpenAI = require("openai").default;

const argPort = process.argv.indexOf("--port");
const port = argPort > 0 ? Number(process.argv[argPort + 1]) : 57989;
const apiKey = process.env.OPENAI_API_KEY || "sk-bench-placeholder";
const running = new Map(); // session id -> AbortController

function send(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
  res.end(text);
}

function readJson(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on("data", (c) => parts.push(c));
    req.on("end", () => {
      try {
        resolve(parts.length ? JSON.parse(Buffer.concat(parts).toString("utf8")) : {});
      } catch (e) {
        reject(e);
      }
    });
    req.on("error", reject);
  });
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, "http://peer");
  try {
    if (req.method === "GET" && url.pathname === "/api/health") return send(res, 200, { status: "ok" });
    if (req.method === "POST" && url.pathname === "/api/chat") {
      const body = await readJson(req);
      const sessionId = String(body.session_id ?? "");
      if (running.has(sessionId)) return send(res, 409, { detail: { error_code: "session_busy" } });
      const ac = new AbortController();
      running.set(sessionId, ac);
      send(res, 200, { status: "accepted", session_id: sessionId });
      relay(sessionId, body, ac).finally(() => {
        if (running.get(sessionId) === ac) running.delete(sessionId);
        emit(sessionId, { type: "done" });
      });
      return;
    }
    const cancel = /^\/api\/cancel\/(.+)$/.exec(url.pathname);
    if (req.method === "POST" && cancel) {
      const ac = running.get(decodeURIComponent(cancel[1]));
      if (!ac || ac.signal.aborted) return send(res, 200, { status: "not_found_or_done" });
      ac.abort();
      return send(res, 200, { status: "cancelled" });
    }
    send(res, 404, { detail: "Not Found" });
  } catch (e) {
    send(res, 500, { detail: String(e) });
  }
});

const io = new Server(server, { cors: { origin: "*" } });
io.on("connection", (socket) => socket.emit("connected", { status: "connected" }));

function emit(sessionId, event) {
  io.emit("session_update", { canvas_id: null, session_id: sessionId, ...event });
}

async function relay(sessionId, body, ac) {
  const model = body.text_model ?? {};
  const client = new OpenAI({ apiKey, baseURL: model.url, timeout: 300000, maxRetries: 0 });
  try {
    const stream = await client.chat.completions.create(
      { model: model.model, messages: body.messages ?? [], stream: true, temperature: 0 },
      { signal: ac.signal },
    );
    for await (const chunk of stream) {
      const text = chunk.choices?.[0]?.delta?.content;
      if (text) emit(sessionId, { type: "delta", text });
    }
  } catch (e) {
    if (!ac.signal.aborted) emit(sessionId, { type: "error", error: String(e.message ?? e), error_code: "provider_runtime_error" });
  }
}

server.listen(port, "127.0.0.1", () => console.log(`node-relay peer on 127.0.0.1:${port}`));
