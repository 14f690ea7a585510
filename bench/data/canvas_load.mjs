// Load driver for the canvas and session benchmarks. Talks plain HTTP to one server.
//   node canvas_load.mjs canvas   --base http://127.0.0.1:N [--clients 4] [--seconds 10] [--mb 5]
//   node canvas_load.mjs sessions --base http://127.0.0.1:N [--clients 4] [--seconds 10] [--sessions 1000]
// Prints one JSON line: operations per second and latency percentiles in milliseconds.
import http from "node:http";

const args = process.argv.slice(2);
const mode = args[0];
const opt = (name, def) => {
  const i = args.indexOf(`--${name}`);
  return i > 0 ? args[i + 1] : def;
};
const base = new URL(opt("base", "http://127.0.0.1:57988"));
const clients = Number(opt("clients", 4));
const seconds = Number(opt("seconds", 10));
// Ids unique to this run, so one server can be driven several times.
const RUN = `${process.pid}_${Date.now()}`;
const agent = new http.Agent({ keepAlive: true, maxSockets: clients + 2 });

function request(method, path, body) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : Buffer.isBuffer(body) ? body : Buffer.from(body);
    const req = http.request(
      { host: base.hostname, port: base.port, method, path, agent,
        headers: payload ? { "Content-Type": "application/json", "Content-Length": payload.length } : {} },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => {
          const text = Buffer.concat(chunks);
          if (res.statusCode !== 200) reject(new Error(`${method} ${path}: ${res.statusCode} ${text.subarray(0, 200)}`));
          else resolve(text);
        });
      },
    );
    req.on("error", reject);
    if (payload) req.write(payload);
    req.end();
  });
}

// A canvas document of about `mb` MiB: many drawn elements plus embedded image records whose
// data URLs carry most of the bytes, as a canvas with pasted pictures does. Deterministic.
function makeDocument(mb) {
  const target = mb * 1024 * 1024;
  const elements = [];
  const files = {};
  let seed = 42;
  const rand = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
  for (let i = 0; i < 2500; i++) {
    elements.push({
      id: `el_${i}`, type: i % 7 === 0 ? "image" : "rectangle", x: rand() * 4000, y: rand() * 4000, width: 120 + i % 50,
      height: 80 + i % 30, angle: 0, strokeColor: "#1e1e1e", backgroundColor: "transparent", fillStyle: "solid",
      strokeWidth: 2, strokeStyle: "solid", roughness: 1, opacity: 100, groupIds: [], frameId: null,
      roundness: { type: 3 }, seed: Math.floor(rand() * 1e9), version: 3, versionNonce: Math.floor(rand() * 1e9),
      isDeleted: false, boundElements: null, updated: 1700000000000 + i, link: null, locked: false,
      ...(i % 7 === 0 ? { fileId: `im_${i}`, status: "saved", scale: [1, 1] } : {}),
    });
  }
  const structure = JSON.stringify(elements).length;
  const fileCount = 6;
  const per = Math.max(0, Math.floor((target - structure) / fileCount) - 200);
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (let f = 0; f < fileCount; f++) {
    let s = "";
    const chunk = Array.from({ length: 4096 }, () => alphabet[Math.floor(rand() * 64)]).join("");
    while (s.length < per) s += chunk;
    const id = `im_${f}`;
    files[id] = { mimeType: "image/png", id, dataURL: `data:image/png;base64,${s.slice(0, per)}`, created: 1700000000000 + f };
  }
  return { type: "excalidraw", version: 2, elements, appState: { viewBackgroundColor: "#ffffff", zoom: { value: 1 } }, files };
}

function percentile(sorted, p) {
  if (!sorted.length) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function runFor(work) {
  const latencies = [];
  const end = Date.now() + seconds * 1000;
  const started = process.hrtime.bigint();
  await Promise.all(
    Array.from({ length: clients }, async (_, c) => {
      while (Date.now() < end) {
        const t0 = process.hrtime.bigint();
        await work(c);
        latencies.push(Number(process.hrtime.bigint() - t0) / 1e6);
      }
    }),
  );
  const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
  latencies.sort((a, b) => a - b);
  return {
    per_second: latencies.length / elapsed,
    count: latencies.length,
    p50_ms: percentile(latencies, 50),
    p99_ms: percentile(latencies, 99),
  };
}

async function canvas() {
  const doc = makeDocument(Number(opt("mb", 5)));
  const ids = Array.from({ length: clients }, (_, c) => `bench_canvas_${RUN}_${c}`);
  for (const id of ids) await request("POST", "/api/canvas/create_empty", JSON.stringify({ canvas_id: id, name: id }));
  const bodies = ids.map((id, c) => Buffer.from(JSON.stringify({ data: { ...doc, appState: { ...doc.appState, client: c } }, thumbnail: "" })));
  // Check the round trip once before timing.
  await request("POST", `/api/canvas/${ids[0]}/save`, bodies[0]);
  const back = JSON.parse(await request("GET", `/api/canvas/${ids[0]}`));
  if (back.data.elements.length !== doc.elements.length || back.data.files.im_0.dataURL !== doc.files.im_0.dataURL) {
    throw new Error("canvas did not round-trip");
  }
  const result = await runFor(async (c) => {
    await request("POST", `/api/canvas/${ids[c]}/save`, bodies[c]);
    await request("GET", `/api/canvas/${ids[c]}`);
  });
  return { mode: "canvas save+open", document_bytes: bodies[0].length, clients, ...result };
}

async function sessions() {
  const n = Number(opt("sessions", 1000));
  const batch = 20;
  for (let i = 0; i < n; i += batch) {
    await Promise.all(
      Array.from({ length: Math.min(batch, n - i) }, (_, k) =>
        request("POST", "/api/canvas/create_empty", JSON.stringify({
          canvas_id: `bench_sessions_${RUN}_${i + k}`, name: `canvas ${i + k}`, session_id: `bench_session_${RUN}_${i + k}`,
          text_model: { provider: "qwen", model: "qwen3.5-plus", url: "https://example.invalid/v1" },
        }))),
    );
  }
  const first = JSON.parse(await request("GET", "/api/list_chat_sessions"));
  if (first.length < n) throw new Error(`expected ${n} sessions, got ${first.length}`);
  const result = await runFor(() => request("GET", "/api/list_chat_sessions"));
  return { mode: "list_chat_sessions", sessions: first.length, clients, ...result };
}

const run = mode === "canvas" ? canvas : mode === "sessions" ? sessions : null;
if (!run) {
  console.error("usage: canvas_load.mjs canvas|sessions --base URL");
  process.exit(2);
}
run()
  .then((r) => {
    console.log(JSON.stringify(r));
    agent.destroy();
  })
  .catch((e) => {
    console.error(e.message);
    process.exit(1);
  });
