// Render jobs against the fake ComfyUI, the server beside the reference peer (peer.mjs) on the same
// fake in the same run. Two jobs: 100 progress messages then four 4-megapixel PNG outputs (timed
// over several runs), and one large video output (memory while it downloads).
// Usage: node driver.mjs SERVER_BIN SCRATCH_DIR RUNS VIDEO_MB
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import zlib from "node:zlib";
import crypto from "node:crypto";
import { execFileSync, spawn } from "node:child_process";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { performance } from "node:perf_hooks";
import { startFakeComfy } from "../../tests/fakes/fake_comfyui.mjs";
import { makeMp4, pngChunk } from "../../tests/fakes/fake_grsai.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const requireJs = createRequire(path.resolve(here, "../../tests/js/package.json"));
const WebSocket = requireJs("ws");
const { io } = requireJs("socket.io-client");

const [bin, scratch, runsArg, videoMbArg] = process.argv.slice(2);
const RUNS = Number(runsArg || 5);
const VIDEO_MB = Number(videoMbArg || 256);
const log = (m) => process.stderr.write(`bench: ${m}\n`);

// When the fake last sent a frame to one of its clients: every send of the server side is seen.
let lastSend = 0;
const send = WebSocket.prototype.send;
WebSocket.prototype.send = function (...args) {
  if (this._isServer) lastSend = performance.now();
  return send.apply(this, args);
};

// ---- the files ComfyUI "produces" ----

// Noise does not compress: a 2048x2048 RGB PNG of about 12 MB, like a detailed render.
function noisePng(w, h) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const raw = crypto.randomBytes((1 + w * 3) * h);
  for (let y = 0; y < h; y++) raw[y * (1 + w * 3)] = 0;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), pngChunk("IHDR", ihdr),
    pngChunk("IDAT", zlib.deflateSync(raw, { level: 1 })), pngChunk("IEND", Buffer.alloc(0))]);
}
// A playable header and then `mb` MiB of media data.
function writeBigMp4(file, mb) {
  const fd = fs.openSync(file, "w");
  fs.writeSync(fd, makeMp4(1920, 1080));
  const size = Buffer.alloc(8);
  size.writeUInt32BE(8 + mb * 1048576, 0);
  size.write("mdat", 4, "latin1");
  fs.writeSync(fd, size);
  const piece = crypto.randomBytes(1048576);
  for (let i = 0; i < mb; i++) fs.writeSync(fd, piece);
  fs.closeSync(fd);
}

fs.mkdirSync(path.join(scratch, "media"), { recursive: true });
const pngFile = path.join(scratch, "media", "render.png");
fs.writeFileSync(pngFile, noisePng(2048, 2048));
const videoFile = path.join(scratch, "media", "big.mp4");
writeBigMp4(videoFile, VIDEO_MB);
const IMAGES = ["r0.png", "r1.png", "r2.png", "r3.png"];
const files = Object.fromEntries(IMAGES.map((n) => [n, { path: pngFile }]));
files["big.mp4"] = { path: videoFile };
const imageBytes = fs.statSync(pngFile).size * IMAGES.length;
const videoBytes = fs.statSync(videoFile).size;

const at = (data) => ({ ...data, prompt_id: "$PROMPT_ID" });
const record = (filename) => ({ filename, subfolder: "", type: "output" });
function imageRun() {
  const steps = [{ type: "executing", data: at({ node: "1" }) }];
  for (let i = 1; i <= 100; i++) steps.push({ type: "progress", data: at({ value: i, max: 100, node: "1" }) });
  steps.push({ type: "executing", data: at({ node: "2" }) });
  steps.push({ type: "executed", data: at({ node: "2", output: { images: IMAGES.map(record) } }) });
  steps.push({ type: "executing", data: at({ node: null }) });
  return steps;
}
const videoRun = () => [
  { type: "executing", data: at({ node: "2" }) },
  { type: "executed", data: at({ node: "2", output: { images: [], gifs: [record("big.mp4")] } }) },
  { type: "executing", data: at({ node: null }) },
];

// ---- the server ----

const fake = await startFakeComfy({ script: { files } });
const WORKFLOW = { "1": { class_type: "KSampler", inputs: { seed: 1, steps: 100 } }, "2": { class_type: "SaveImage", inputs: { images: ["1", 0] } } };
const workflowFile = path.join(scratch, "workflow.json");
fs.writeFileSync(workflowFile, JSON.stringify(WORKFLOW));

const ud = path.join(scratch, "ud");
for (const d of ["ud/files", "ui", "res", "peer"]) fs.mkdirSync(path.join(scratch, d), { recursive: true });
fs.writeFileSync(path.join(scratch, "ui", "index.html"), "<!doctype html><title>bench</title>");
fs.writeFileSync(path.join(ud, "config.toml"), `[comfyui]\nurl = "${fake.url}"\n`);

const port = await new Promise((resolve) => {
  const s = http.createServer().listen(0, "127.0.0.1", () => {
    const p = s.address().port;
    s.close(() => resolve(p));
  });
});
const serverLog = fs.openSync(path.join(scratch, "server.log"), "w");
const server = spawn(bin, ["--port", String(port)], {
  env: { ...process.env, USER_DATA_DIR: ud, UI_DIST_DIR: path.join(scratch, "ui"), VELLORIN_RESOURCE_DIR: path.join(scratch, "res") },
  stdio: ["ignore", serverLog, serverLog],
});
const base = `http://127.0.0.1:${port}`;
const post = async (route, body) => {
  const r = await fetch(base + route, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  return { status: r.status, json: await r.json() };
};
try {
  for (let i = 0; ; i++) {
    try {
      if ((await fetch(`${base}/api/health`)).ok) break;
    } catch {}
    if (i > 300) throw new Error("the server did not start");
    await new Promise((r) => setTimeout(r, 100));
  }
  const created = await post("/api/settings/comfyui/create_workflow", {
    name: "bench", api_json: WORKFLOW, description: "bench", inputs: [{ name: "steps", type: "number", node_id: "1", node_input_name: "steps" }],
  });
  if (created.status !== 200) throw new Error(`create_workflow: ${JSON.stringify(created.json)}`);

  const socket = io(base, { transports: ["websocket"], reconnection: false, forceNew: true });
  const waiters = new Map();
  socket.on("session_update", (e) => waiters.get(e.session_id)?.(e));
  await new Promise((resolve) => socket.once("connected", resolve));

  const pid = server.pid;
  const ticks = () => {
    const s = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    const f = s.slice(s.lastIndexOf(")") + 2).split(" ");
    return Number(f[11]) + Number(f[12]);
  };
  const tickMs = 1000 / Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim());
  const statusKb = (key) => Number(new RegExp(`${key}:\\s+(\\d+)`).exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
  // Peak resident memory from here on (Linux 4.0 and later).
  const resetPeak = () => fs.writeFileSync(`/proc/${pid}/clear_refs`, "5");

  let seq = 0;
  async function serverJob(messages) {
    fake.setScript({ prompts: [{ messages }] });
    const session_id = `bench-${++seq}`;
    let resultAt = 0;
    let failure = null;
    const ended = new Promise((resolve) =>
      waiters.set(session_id, (e) => {
        if (e.type === "ostrel_render_result") resultAt = performance.now();
        if (e.type === "error") failure = e.error;
        if (e.type === "done") resolve();
      }),
    );
    resetPeak();
    const rssBefore = statusKb("VmRSS");
    const cpu0 = ticks();
    const r = await post("/api/ostrel_render/start", { session_id, workflow_name: "bench", inputs: {} });
    if (r.status !== 200) throw new Error(`start: ${JSON.stringify(r.json)}`);
    await ended;
    if (failure || !resultAt) throw new Error(`render failed: ${failure}`);
    const out = { latency_ms: resultAt - lastSend, cpu_ms: (ticks() - cpu0) * tickMs, peak_kb: statusKb("VmHWM"), before_kb: rssBefore };
    for (const f of fs.readdirSync(path.join(ud, "files"))) fs.rmSync(path.join(ud, "files", f));
    return out;
  }
  async function peerJob(messages) {
    fake.setScript({ prompts: [{ messages }] });
    const outDir = path.join(scratch, "peer");
    // Spawned, not run synchronously: the fake it talks to lives on this process's loop.
    const child = spawn(process.execPath, [path.join(here, "peer.mjs"), fake.url, workflowFile, outDir], { stdio: ["ignore", "pipe", "inherit"] });
    let text = "";
    child.stdout.on("data", (d) => (text += d));
    const code = await new Promise((resolve) => child.once("exit", resolve));
    if (code !== 0) throw new Error(`the peer failed (${code})`);
    const r = JSON.parse(text.trim().split("\n").at(-1));
    for (const f of fs.readdirSync(outDir)) fs.rmSync(path.join(outDir, f));
    return { latency_ms: r.end_ms - (performance.timeOrigin + lastSend), cpu_ms: r.cpu_ms, peak_kb: r.max_rss_kb, bytes: r.bytes };
  }

  const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  };
  const summary = (rows) => Object.fromEntries(["latency_ms", "cpu_ms", "peak_kb"].map((k) => [k, median(rows.map((r) => r[k]))]));

  // The video first, on the fresh server: what the image jobs leave allocated (decoder threads'
  // arenas) would otherwise hide how little the download itself holds.
  log(`one ${VIDEO_MB} MiB video output`);
  const oursVideo = await serverJob(videoRun());
  const peerVideo = await peerJob(videoRun());
  log(`four ${(imageBytes / 4 / 1048576).toFixed(1)} MB PNG outputs after 100 progress messages, ${RUNS} runs each, alternating`);
  await serverJob(imageRun()); // warm-up: first connections, the image library's first use
  const ours = [];
  const peer = [];
  for (let i = 0; i < RUNS; i++) {
    ours.push(await serverJob(imageRun()));
    peer.push(await peerJob(imageRun()));
  }
  socket.close();

  const o = summary(ours);
  const p = summary(peer);
  const mb = (kb) => (kb / 1024).toFixed(1);
  const ratio = (a, b) => (b > 0 ? (a / b).toFixed(2) : "n/a");
  const rows = [
    ["four 4-MP PNGs: last message -> result (ms, median)", o.latency_ms.toFixed(1), p.latency_ms.toFixed(1), ratio(o.latency_ms, p.latency_ms)],
    ["four 4-MP PNGs: CPU time of the job (ms, median)", o.cpu_ms.toFixed(0), p.cpu_ms.toFixed(0), ratio(o.cpu_ms, p.cpu_ms)],
    ["four 4-MP PNGs: peak resident memory (MB)", mb(o.peak_kb), mb(p.peak_kb), ratio(o.peak_kb, p.peak_kb)],
    [`${VIDEO_MB} MiB video: last message -> result (ms)`, oursVideo.latency_ms.toFixed(1), peerVideo.latency_ms.toFixed(1), ratio(oursVideo.latency_ms, peerVideo.latency_ms)],
    [`${VIDEO_MB} MiB video: peak resident memory (MB)`, mb(oursVideo.peak_kb), mb(peerVideo.peak_kb), ratio(oursVideo.peak_kb, peerVideo.peak_kb)],
  ];
  console.log(`outputs: 4 x ${(imageBytes / 4 / 1048576).toFixed(1)} MB PNG (sum ${(imageBytes / 1048576).toFixed(1)} MB), video ${(videoBytes / 1048576).toFixed(1)} MB`);
  console.log(`server resident memory before the video job (fresh): ${mb(oursVideo.before_kb)} MB; before an image job: ${mb(median(ours.map((r) => r.before_kb)))} MB`);
  console.log("(peaks are measured from each job's start; the peer is a fresh process per job)");
  console.log("| measure | vellorin-server | Node peer | ratio |");
  console.log("|---|---|---|---|");
  for (const r of rows) console.log(`| ${r.join(" | ")} |`);
  console.log("The server decodes each PNG, re-encodes it as the stored PNG and probes the video; the peer only writes the bytes.");
} finally {
  server.kill("SIGTERM");
  await new Promise((r) => server.once("exit", r));
  await fake.stop();
}
