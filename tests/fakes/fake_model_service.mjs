// A scriptable language-model service on loopback, in the two wire forms the server speaks:
// OpenAI-compatible chat completions (server-sent events) and Ollama chat (JSON lines). Every
// request is recorded with its parsed body and the times it was seen, each chunk was written and
// its connection closed, all on this process's performance.now() clock, so a test or a benchmark
// in the same process can measure delivery delays and how fast a cancelled stream is dropped.
//
// A turn says what one model call answers:
//   { text: ["Hel", "lo"],                       streamed content pieces
//     toolCalls: [{ id, name, args: ["{\"a\":", "1}"] }],   streamed tool calls, fragment by fragment
//     interleave: true,                          alternate the fragments of several tool calls
//     gapMs: 5,                                  pause between chunks (0: next tick)
//     status: 401, body: {...},                  answer this status and body instead of a stream
//     headers: {...},                            extra response headers
//     hang: true,                                send the pieces, then keep the stream open
//     failMidStream: true,                       send the pieces, then drop the connection
//     content: ...  }                            the message content of a non-streamed answer
//
// It also serves GET /tool/<name>?ms=N, which answers "ok <name>" after N ms: a target for tools
// under test, recording when each call started, ended or was abandoned by its client.
import http from "node:http";
import { performance } from "node:perf_hooks";

const NO_TURN = { status: 500, body: { error: { message: "fake model service: no turn scripted for this request", type: "fake" } } };

function _chunk(id, model, delta, finish = null) {
  return { id, object: "chat.completion.chunk", created: 1700000000, model, choices: [{ index: 0, delta, finish_reason: finish }] };
}

// The OpenAI stream of one turn as a list of [chunk JSON, text piece or null].
function _openaiChunks(turn, model, n) {
  const id = `chatcmpl-fake-${n}`;
  const out = [[_chunk(id, model, { role: "assistant", content: "" }), null]];
  for (const piece of turn.text ?? []) out.push([_chunk(id, model, { content: piece }), piece]);
  const calls = turn.toolCalls ?? [];
  const heads = calls.map((c, index) =>
    _chunk(id, model, { tool_calls: [{ index, id: c.id, type: "function", function: { name: c.name, arguments: "" } }] }),
  );
  const frags = calls.map((c, index) =>
    (c.args ?? []).map((a) => _chunk(id, model, { tool_calls: [{ index, function: { arguments: a } }] })),
  );
  if (turn.interleave) {
    for (const h of heads) out.push([h, null]);
    const longest = Math.max(0, ...frags.map((f) => f.length));
    for (let i = 0; i < longest; i++) for (const f of frags) if (i < f.length) out.push([f[i], null]);
  } else {
    calls.forEach((_, i) => {
      out.push([heads[i], null]);
      for (const f of frags[i]) out.push([f, null]);
    });
  }
  if (!turn.hang && !turn.failMidStream) out.push([_chunk(id, model, {}, calls.length ? "tool_calls" : "stop"), null]);
  return out;
}

function _ollamaLines(turn, model) {
  const at = new Date(0).toISOString();
  const out = [];
  for (const piece of turn.text ?? []) {
    out.push([{ model, created_at: at, message: { role: "assistant", content: piece }, done: false }, piece]);
  }
  const calls = (turn.toolCalls ?? []).map((c) => {
    const call = { function: { name: c.name, arguments: JSON.parse((c.args ?? []).join("") || "{}") } };
    if (c.ollamaId) call.id = c.ollamaId;
    return call;
  });
  if (calls.length) out.push([{ model, created_at: at, message: { role: "assistant", content: "", tool_calls: calls }, done: false }, null]);
  if (!turn.hang && !turn.failMidStream) {
    out.push([
      { model, created_at: at, message: { role: "assistant", content: "" }, done: true, done_reason: "stop", total_duration: 1000, eval_count: 1 },
      null,
    ]);
  }
  return out;
}

const _wait = (ms) => new Promise((r) => (ms > 0 ? setTimeout(r, ms) : setImmediate(r)));

export async function startFakeModelService({ flavor = "openai", models = ["gpt-fake"] } = {}) {
  if (flavor !== "openai" && flavor !== "ollama") throw new Error(`unknown flavor ${flavor}`);
  const requests = [];
  const queue = [];
  let handler = null;
  let seq = 0;

  async function nextTurn(body, rec) {
    if (handler) return (await handler(body, rec)) ?? NO_TURN;
    return queue.shift() ?? NO_TURN;
  }

  // Writes the turn's frames one by one; false when the client went away first.
  async function stream(res, rec, turn, frames, contentType, frame) {
    res.writeHead(200, { "Content-Type": contentType, "Cache-Control": "no-cache", ...(turn.headers ?? {}) });
    res.flushHeaders();
    for (const [obj, text] of frames) {
      if (rec.closedAt !== null) return false;
      res.write(frame(obj));
      rec.chunkSentAt.push({ at: performance.now(), text });
      await _wait(turn.gapMs ?? 0);
    }
    if (rec.closedAt !== null) return false;
    if (turn.failMidStream) {
      res.socket?.destroy();
      return false;
    }
    if (turn.hang) return false;  // held open until the client closes it
    if (flavor === "openai") res.write("data: [DONE]\n\n");
    res.end();
    rec.endedAt = performance.now();
    return true;
  }

  async function answerChat(req, res, rec) {
    const body = rec.body;
    const turn = await nextTurn(body, rec);
    rec.turn = turn;
    if ((turn.status ?? 200) !== 200) {
      const text = typeof turn.body === "string" ? turn.body : JSON.stringify(turn.body ?? {});
      const type = typeof turn.body === "string" ? "text/plain" : "application/json";
      res.writeHead(turn.status, { "Content-Type": type, ...(turn.headers ?? {}) });
      res.end(text);
      rec.endedAt = performance.now();
      return;
    }
    const model = body?.model ?? models[0];
    const streamed = flavor === "openai" ? body?.stream === true : body?.stream !== false;
    if (!streamed) {
      const content = turn.content !== undefined ? turn.content : (turn.text ?? []).join("");
      const message = { role: "assistant", content };
      const answer =
        flavor === "openai"
          ? { id: `chatcmpl-fake-${rec.id}`, object: "chat.completion", created: 1700000000, model, choices: [{ index: 0, message, finish_reason: "stop" }] }
          : { model, created_at: new Date(0).toISOString(), message, done: true, done_reason: "stop" };
      res.writeHead(200, { "Content-Type": "application/json", ...(turn.headers ?? {}) });
      res.end(JSON.stringify(answer));
      rec.endedAt = performance.now();
      return;
    }
    if (flavor === "openai") {
      await stream(res, rec, turn, _openaiChunks(turn, model, rec.id), "text/event-stream", (o) => `data: ${JSON.stringify(o)}\n\n`);
    } else {
      await stream(res, rec, turn, _ollamaLines(turn, model), "application/x-ndjson", (o) => `${JSON.stringify(o)}\n`);
    }
  }

  function answerTool(url, res, rec) {
    const name = decodeURIComponent(url.pathname.slice("/tool/".length));
    const ms = Number(url.searchParams.get("ms") ?? 0);
    const timer = setTimeout(() => {
      res.writeHead(200, { "Content-Type": "text/plain" });
      res.end(`ok ${name}`);
      rec.endedAt = performance.now();
    }, ms);
    res.on("close", () => clearTimeout(timer));
  }

  const server = http.createServer((req, res) => {
    const rec = {
      id: ++seq,
      method: req.method,
      path: req.url,
      headers: req.headers,
      body: null,
      at: performance.now(),
      endedAt: null,
      closedAt: null,
      aborted: false,
      chunkSentAt: [],
    };
    requests.push(rec);
    // Seen on the response: fires when the answer is done or when the client drops the socket.
    res.on("close", () => {
      rec.closedAt = performance.now();
      rec.aborted = rec.endedAt === null;
    });
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const raw = Buffer.concat(chunks).toString("utf8");
      if (raw) {
        try {
          rec.body = JSON.parse(raw);
        } catch {
          rec.body = raw;
        }
      }
      const url = new URL(req.url, "http://fake");
      const json = (status, obj) => {
        res.writeHead(status, { "Content-Type": "application/json" });
        res.end(JSON.stringify(obj));
        rec.endedAt = performance.now();
      };
      if (req.method === "GET" && url.pathname.startsWith("/tool/")) return answerTool(url, res, rec);
      if (flavor === "openai") {
        if (req.method === "POST" && url.pathname === "/v1/chat/completions") return void answerChat(req, res, rec).catch((e) => res.destroy(e));
        if (req.method === "GET" && url.pathname === "/v1/models") return json(200, { object: "list", data: models.map((id) => ({ id, object: "model", owned_by: "fake" })) });
      } else {
        if (req.method === "POST" && url.pathname === "/api/chat") return void answerChat(req, res, rec).catch((e) => res.destroy(e));
        if (req.method === "GET" && url.pathname === "/api/tags") return json(200, { models: models.map((m) => ({ name: m, model: m, size: 1, details: {} })) });
      }
      json(404, { error: `fake model service: no route ${req.method} ${url.pathname}` });
    });
  });
  server.keepAliveTimeout = 30000;
  const sockets = new Set();
  server.on("connection", (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;

  return {
    flavor,
    origin,
    port: server.address().port,
    baseUrl: flavor === "openai" ? `${origin}/v1` : origin,
    toolUrl: (name, ms = 0) => `${origin}/tool/${encodeURIComponent(name)}?ms=${ms}`,
    requests,
    chatRequests: () => requests.filter((r) => r.method === "POST" && /\/(chat\/completions|api\/chat)$/.test(r.path)),
    toolRequests: () => requests.filter((r) => r.path.startsWith("/tool/")),
    script(...turns) {
      queue.push(...turns);
    },
    pending: () => queue.length,
    onRequest(fn) {
      handler = fn;
    },
    reset() {
      queue.length = 0;
      handler = null;
      requests.length = 0;
    },
    async stop() {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
