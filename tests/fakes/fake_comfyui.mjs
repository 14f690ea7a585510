// A fake ComfyUI server on loopback, with a real WebSocket, scripted per test.
//
// Routes (each also under "/api", as the real server has them; everything but /ws sits under the
// script's `base_path`, so a base URL with a path can be tested):
//   GET  /prompt                 {"exec_info": {"queue_remaining": 0}}
//   POST /prompt                 accepts {prompt, client_id} with {"prompt_id", "number", "node_errors"},
//                                or rejects (400 with validation errors) when the prompt's script says so;
//                                an accepted prompt's messages then go to the /ws sockets of client_id
//   GET  /ws?clientId=           WebSocket at the host root; greets with an untagged "status"
//   GET  /history/{id}           {} while the prompt runs, {id: {...}} from its final "executing" (node
//                                null) on, or once its messages are all sent;
//                                `history_status` other than 200 makes it fail
//   GET|HEAD /view?filename=&subfolder=&type=   the scripted file (or an uploaded one), Content-Type by
//                                extension unless the file's `content_type` says otherwise (null: none)
//   POST /upload/image           multipart: image, type, subfolder, overwrite; keeps existing names and
//                                picks a free one ("name (1).png"); answers {name, subfolder, type}
//   GET  /object_info            the script's `object_info`
//   GET  /customnode/getmappings?mode=      the script's `manager.mappings`, 404 when not given
//   GET  /customnode/getlist?mode=&skip_update=true   the script's `manager.list`, 404 when not given
//   Control (never under base_path): POST /__fake/script (body merged like setScript),
//   GET /__fake/requests, GET /__fake/sockets (client id -> open sockets), POST /__fake/reset (the script's defaults, no requests, no uploads),
//   POST /__fake/stop.
//
// Script (setScript merges these top-level keys; each given key replaces the previous value):
//   prompts: [Prompt, ...]   consumed one per POST /prompt; when empty, `default` (or an automatic run)
//   default: Prompt
//   files: {"name.png" or "sub/name.png": File}
//   history_status: 200
//   object_info: {ClassName: {...}}      (default: a few core node types)
//   manager: {mappings, list}            each an object (the answer), a number (that status), or a
//                                        string (that text as the body)
//   base_path: ""                        e.g. "/comfy"
// Prompt:
//   reject: true | {status, body} | {status, text}   POST /prompt answers 400 with ComfyUI-style node
//                                        errors (or that JSON body, or that text as an HTML page)
//   prompt_id: "..."                     default a random UUID
//   messages: [Step, ...]                default: a binary frame, a message of another prompt and an
//                                        untagged "status", then "executing" per node of the workflow,
//                                        "executed" on the last node with `outputs`, "executing" null
//   outputs: [{filename, subfolder, type, kind: "images"|"gifs", ...File}]   for the automatic run;
//                                        a record with png/mp4/path/text also registers its file
//   gap_ms: 0                            pause between any two steps
//   end: "keep" | "close" | "abnormal"   what happens to the socket after the last step
// Step: a message {type, data} (strings "$PROMPT_ID" and "$OTHER_PROMPT_ID" anywhere inside are
//   replaced), or {delay_ms}, {binary: "text"} (a binary frame), {raw: "text"} (a text frame as is),
//   {close: code}, {terminate: true} (drop the TCP connection).
// File: {png: {width, height}} | {mp4: {width, height}} | {path: "/abs/file"} | {text: "..."},
//   with optional content_type.
//
// JS: `const fake = await startFakeComfy({script})` gives {url, port, close, stop, requests, setScript}.
// CLI: `node tests/fakes/fake_comfyui.mjs [--script file.json]` prints the port as the first line of
//   standard output and exits when its standard input closes (so a crashed test leaves no process).
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

import { makeMp4, makePng } from "./fake_grsai.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { WebSocketServer } = createRequire(path.resolve(here, "../js/package.json"))("ws");

const OTHER_PROMPT_ID = "00000000-0000-4000-8000-0000000000ff";

const DEFAULT_OBJECT_INFO = Object.fromEntries(
  ["CheckpointLoaderSimple", "CLIPTextEncode", "EmptyLatentImage", "KSampler", "VAEDecode", "VAEEncode", "SaveImage", "LoadImage",
    "ImageScale", "ImageScaleBy", "UpscaleModelLoader", "ImageUpscaleWithModel"].map((n) => [n, { name: n, display_name: n, category: "core" }]),
);

const CONTENT_TYPES = {
  ".png": "image/png", ".jpg": "image/jpeg", ".jpeg": "image/jpeg", ".webp": "image/webp", ".gif": "image/gif",
  ".mp4": "video/mp4", ".webm": "video/webm", ".mov": "video/quicktime",
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Made once per file record: a HEAD and a GET of a large picture must not encode it twice.
const _bytesCache = new WeakMap();
function _fileBytes(spec) {
  if (_bytesCache.has(spec)) return _bytesCache.get(spec);
  let bytes = null;
  if (spec.png) bytes = makePng(spec.png.width, spec.png.height, spec.png.color);
  else if (spec.mp4) bytes = makeMp4(spec.mp4.width, spec.mp4.height);
  else if (spec.path) bytes = fs.readFileSync(spec.path);
  else if (spec.text !== undefined) bytes = Buffer.from(spec.text);
  _bytesCache.set(spec, bytes);
  return bytes;
}

function _substitute(value, promptId) {
  if (typeof value === "string") return value.replaceAll("$OTHER_PROMPT_ID", OTHER_PROMPT_ID).replaceAll("$PROMPT_ID", promptId);
  if (Array.isArray(value)) return value.map((v) => _substitute(v, promptId));
  if (value && typeof value === "object") return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, _substitute(v, promptId)]));
  return value;
}

// The messages a plain successful run sends: every node executes in workflow order, the last one
// reports the outputs, then the run ends.
function _automaticMessages(workflow, outputs) {
  const ids = Object.keys(workflow ?? {});
  // What a real server mixes in: a preview frame, another client's prompt, an untagged status.
  const steps = [
    { type: "execution_start", data: { prompt_id: "$PROMPT_ID" } },
    { binary: "\u0000\u0000\u0000\u0001preview" },
    { type: "executing", data: { node: ids[0] ?? "1", display_node: ids[0] ?? "1", prompt_id: "$OTHER_PROMPT_ID" } },
    { type: "status", data: { status: { exec_info: { queue_remaining: 1 } } } },
  ];
  for (const id of ids) steps.push({ type: "executing", data: { node: id, display_node: id, prompt_id: "$PROMPT_ID" } });
  const record = ({ filename, subfolder = "", type = "output" }) => ({ filename, subfolder, type });
  const images = outputs.filter((o) => (o.kind ?? "images") === "images").map(record);
  const gifs = outputs.filter((o) => o.kind === "gifs").map(record);
  if (ids.length) {
    const last = ids[ids.length - 1];
    const output = { images };
    if (gifs.length) output.gifs = gifs;
    steps.push({ type: "executed", data: { node: last, display_node: last, output, prompt_id: "$PROMPT_ID" } });
  }
  steps.push({ type: "executing", data: { node: null, prompt_id: "$PROMPT_ID" } });
  return steps;
}

function _rejection(reject) {
  if (reject && typeof reject === "object" && reject.body !== undefined) return { status: reject.status ?? 400, body: reject.body };
  return {
    status: (reject && reject.status) || 400,
    body: {
      error: { type: "prompt_outputs_failed_validation", message: "Prompt outputs failed validation", details: "", extra_info: {} },
      node_errors: {
        9: {
          errors: [{ type: "required_input_missing", message: "Required input is missing", details: "images", extra_info: { input_name: "images" } }],
          dependent_outputs: ["9"],
          class_type: "SaveImage",
        },
      },
    },
  };
}

// A multipart/form-data body as {fields, files}; enough for the client's uploads.
function _parseMultipart(body, contentType) {
  const m = /boundary="?([^";]+)"?/i.exec(contentType ?? "");
  const out = { fields: {}, files: {} };
  if (!m) return out;
  const delim = Buffer.from(`--${m[1]}`);
  let at = body.indexOf(delim);
  while (at >= 0) {
    const start = at + delim.length;
    if (body.subarray(start, start + 2).toString() === "--") break;
    const next = body.indexOf(delim, start);
    if (next < 0) break;
    const part = body.subarray(start + 2, next - 2); // skip CRLF after the delimiter and before the next
    const split = part.indexOf("\r\n\r\n");
    const head = part.subarray(0, split).toString("utf8");
    const data = part.subarray(split + 4);
    const name = /name="([^"]*)"/i.exec(head)?.[1];
    const filename = /filename="([^"]*)"/i.exec(head)?.[1];
    if (name !== undefined) {
      if (filename !== undefined) out.files[name] = { filename, bytes: data, content_type: /content-type:\s*([^\r\n]+)/i.exec(head)?.[1] };
      else out.fields[name] = data.toString("utf8");
    }
    at = next;
  }
  return out;
}

export async function startFakeComfy({ script = {}, host = "127.0.0.1", port = 0 } = {}) {
  const defaults = () => ({
    prompts: [],
    default: null,
    files: {},
    history_status: 200,
    object_info: DEFAULT_OBJECT_INFO,
    manager: {},
    base_path: "",
  });
  const state = defaults();
  const requests = [];
  const sockets = new Map(); // client id -> Set of sockets
  const runs = new Map(); // prompt id -> {finished, prompt}
  const uploads = new Map(); // "subfolder/name" -> bytes
  let number = 0;

  function setScript(s = {}) {
    for (const [k, v] of Object.entries(s)) state[k] = k === "prompts" ? [...v] : v;
    for (const p of [...state.prompts, state.default].filter(Boolean)) {
      for (const o of p.outputs ?? []) {
        if (_fileBytes(o)) state.files = { ...state.files, [o.subfolder ? `${o.subfolder}/${o.filename}` : o.filename]: o };
      }
    }
  }
  setScript(script);

  const json = (res, status, body) => {
    const text = JSON.stringify(body);
    res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
    res.end(text);
  };

  function _answerManager(res, value) {
    if (value === undefined || value === null) return json(res, 404, { error: "not found" });
    if (typeof value === "number") return json(res, value, { error: `status ${value}` });
    if (typeof value === "string") {
      res.writeHead(200, { "Content-Type": "text/plain" });
      return res.end(value);
    }
    return json(res, 200, value);
  }

  async function _waitForSocket(clientId) {
    for (let i = 0; i < 100 && !(sockets.get(clientId)?.size); i++) await sleep(20);
    return [...(sockets.get(clientId) ?? [])];
  }

  async function _play(promptId, clientId, prompt, workflow) {
    const run = runs.get(promptId);
    const steps = prompt.messages ?? _automaticMessages(workflow, prompt.outputs ?? []);
    const targets = await _waitForSocket(clientId);
    const open = () => targets.filter((ws) => ws.readyState === ws.OPEN);
    for (const [i, step] of steps.entries()) {
      if (i > 0 && prompt.gap_ms) await sleep(prompt.gap_ms);
      if (step.delay_ms !== undefined) {
        await sleep(step.delay_ms);
        continue;
      }
      if (step.binary !== undefined) open().forEach((ws) => ws.send(Buffer.from(step.binary), { binary: true }));
      else if (step.raw !== undefined) open().forEach((ws) => ws.send(step.raw));
      else if (step.close !== undefined) open().forEach((ws) => ws.close(step.close));
      else if (step.terminate) open().forEach((ws) => ws.terminate());
      else {
        const message = _substitute(step, promptId);
        // Like the real server, the history holds the prompt before its final "executing" goes
        // out, and not a moment earlier: the client reads the history on queue updates too.
        if (message.type === "executing" && message.data?.node === null && message.data?.prompt_id === promptId) run.finished = true;
        open().forEach((ws) => ws.send(JSON.stringify(message)));
      }
    }
    // Marked before anything else can run on this loop, so a history check that follows the last
    // message always sees the prompt finished.
    run.finished = true;
    if (prompt.end === "close") open().forEach((ws) => ws.close(1000));
    else if (prompt.end === "abnormal") open().forEach((ws) => ws.terminate());
  }

  function _route(req, res, url, body) {
    const method = req.method;
    let p = url.pathname;
    if (p.startsWith("/__fake/")) {
      if (p === "/__fake/requests") return json(res, 200, requests.map((r) => ({ ...r, body: r.body })));
      if (p === "/__fake/sockets") {
        return json(res, 200, Object.fromEntries([...sockets.keys()].map((id) => [id, openSockets(id)])));
      }
      if (p === "/__fake/script" && method === "POST") {
        setScript(JSON.parse(body.toString("utf8") || "{}"));
        return json(res, 200, { ok: true });
      }
      if (p === "/__fake/reset" && method === "POST") {
        requests.length = 0;
        uploads.clear();
        Object.assign(state, defaults());
        return json(res, 200, { ok: true });
      }
      if (p === "/__fake/stop" && method === "POST") {
        json(res, 200, { ok: true });
        setImmediate(stop);
        return;
      }
      return json(res, 404, { error: "no such control" });
    }
    const base = state.base_path.replace(/\/+$/, "");
    if (base) {
      if (!p.startsWith(`${base}/`)) return json(res, 404, { error: "outside base path" });
      p = p.slice(base.length);
    }
    if (p.startsWith("/api/")) p = p.slice(4);

    if (p === "/prompt" && method === "GET") return json(res, 200, { exec_info: { queue_remaining: 0 } });
    if (p === "/prompt" && method === "POST") {
      let parsed;
      try {
        parsed = JSON.parse(body.toString("utf8"));
      } catch {
        return json(res, 400, { error: { type: "invalid_prompt", message: "Invalid JSON" }, node_errors: {} });
      }
      const prompt = state.prompts.length ? state.prompts.shift() : state.default ?? {};
      if (prompt.reject) {
        if (prompt.reject.text !== undefined) {
          res.writeHead(prompt.reject.status ?? 500, { "Content-Type": "text/html" });
          return res.end(prompt.reject.text);
        }
        const r = _rejection(prompt.reject);
        return json(res, r.status, r.body);
      }
      const promptId = prompt.prompt_id ?? crypto.randomUUID();
      runs.set(promptId, { finished: false, prompt: parsed.prompt });
      json(res, 200, { prompt_id: promptId, number: number++, node_errors: {} });
      res.on("finish", () => {
        _play(promptId, parsed.client_id, prompt, parsed.prompt).catch((e) => console.error(`fake comfy: ${e.stack}`));
      });
      return;
    }
    const hist = /^\/history\/(.+)$/.exec(p);
    if (hist && method === "GET") {
      if (state.history_status !== 200) return json(res, state.history_status, { error: "history unavailable" });
      const id = decodeURIComponent(hist[1]);
      const run = runs.get(id);
      if (!run || !run.finished) return json(res, 200, {});
      return json(res, 200, { [id]: { prompt: [number, id, run.prompt, {}, []], outputs: {}, status: { status_str: "success", completed: true } } });
    }
    if (p === "/view" && (method === "GET" || method === "HEAD")) {
      const filename = url.searchParams.get("filename") ?? "";
      const subfolder = url.searchParams.get("subfolder") ?? "";
      const key = subfolder ? `${subfolder}/${filename}` : filename;
      let bytes = null;
      let contentType;
      const spec = url.searchParams.get("type") === "input" ? null : state.files[key];
      if (spec) {
        bytes = _fileBytes(spec);
        contentType = "content_type" in spec ? spec.content_type : CONTENT_TYPES[path.extname(filename).toLowerCase()];
      } else if (uploads.has(key)) {
        bytes = uploads.get(key);
        contentType = CONTENT_TYPES[path.extname(filename).toLowerCase()];
      }
      if (!bytes) return json(res, 404, { error: "no such file" });
      const headers = { "Content-Length": bytes.length };
      if (contentType) headers["Content-Type"] = contentType;
      res.writeHead(200, headers);
      return res.end(method === "HEAD" ? undefined : bytes);
    }
    if (p === "/upload/image" && method === "POST") {
      const form = _parseMultipart(body, req.headers["content-type"]);
      const image = form.files.image;
      if (!image) return json(res, 400, { error: "no image" });
      const subfolder = form.fields.subfolder ?? "";
      let name = image.filename;
      if (form.fields.overwrite !== "true" && form.fields.overwrite !== "1") {
        const ext = path.extname(name);
        const stem = name.slice(0, name.length - ext.length);
        for (let i = 1; uploads.has(subfolder ? `${subfolder}/${name}` : name); i++) name = `${stem} (${i})${ext}`;
      }
      uploads.set(subfolder ? `${subfolder}/${name}` : name, image.bytes);
      return json(res, 200, { name, subfolder, type: form.fields.type ?? "input" });
    }
    if (p === "/object_info" && method === "GET") return json(res, 200, state.object_info);
    if (p === "/customnode/getmappings" && method === "GET") return _answerManager(res, state.manager?.mappings);
    if (p === "/customnode/getlist" && method === "GET") return _answerManager(res, state.manager?.list);
    return json(res, 404, { error: "not found" });
  }

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks);
      const url = new URL(req.url, "http://fake");
      if (!url.pathname.startsWith("/__fake/")) {
        const record = {
          method: req.method,
          path: url.pathname,
          query: Object.fromEntries(url.searchParams),
          headers: req.headers,
          body: body.toString("utf8"),
        };
        if (/json/i.test(req.headers["content-type"] ?? "")) {
          try {
            record.json = JSON.parse(record.body);
          } catch {}
        }
        if (/multipart\/form-data/i.test(req.headers["content-type"] ?? "")) {
          const form = _parseMultipart(body, req.headers["content-type"]);
          record.form = {
            fields: form.fields,
            files: Object.fromEntries(Object.entries(form.files).map(([k, f]) => [k, { filename: f.filename, size: f.bytes.length, content_type: f.content_type }])),
          };
        }
        requests.push(record);
      }
      try {
        _route(req, res, url, body);
      } catch (e) {
        json(res, 500, { error: String(e) });
      }
    });
  });

  const openSockets = (clientId) => [...(sockets.get(clientId) ?? [])].filter((ws) => ws.readyState === ws.OPEN).length;

  const wss = new WebSocketServer({ noServer: true });
  server.on("upgrade", (req, socket, head) => {
    const url = new URL(req.url, "http://fake");
    requests.push({ method: "WS", path: url.pathname, query: Object.fromEntries(url.searchParams), headers: req.headers, body: "" });
    if (url.pathname !== "/ws") {
      socket.end("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      const clientId = url.searchParams.get("clientId") ?? crypto.randomUUID();
      if (!sockets.has(clientId)) sockets.set(clientId, new Set());
      sockets.get(clientId).add(ws);
      ws.on("close", () => sockets.get(clientId)?.delete(ws));
      ws.on("error", () => {});
      ws.send(JSON.stringify({ type: "status", data: { status: { exec_info: { queue_remaining: 0 } }, sid: clientId } }));
    });
  });

  await new Promise((resolve) => server.listen(port, host, resolve));
  const actualPort = server.address().port;
  let stopped = false;

  // Closes the listener and every connection: the server looks stopped (refused connections).
  function stop() {
    if (stopped) return Promise.resolve();
    stopped = true;
    for (const set of sockets.values()) for (const ws of set) ws.terminate();
    server.closeAllConnections?.();
    return new Promise((resolve) => server.close(() => resolve()));
  }

  return {
    url: `http://${host}:${actualPort}`,
    port: actualPort,
    requests,
    setScript,
    stop,
    close: stop,
    // The sockets of a client id that are open now.
    openSockets,
  };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const i = process.argv.indexOf("--script");
  const script = i > 0 ? JSON.parse(fs.readFileSync(process.argv[i + 1], "utf8")) : {};
  const fake = await startFakeComfy({ script });
  process.stdout.write(`${fake.port}\n`);
  process.stdin.on("end", () => process.exit(0));
  process.stdin.on("error", () => process.exit(0));
  process.stdin.resume();
}
