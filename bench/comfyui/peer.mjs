// The reference peer: what any client of a ComfyUI server does for one run, in plain Node. It opens
// the WebSocket, submits the workflow, follows the run until the final "executing" of its prompt,
// then for each output asks HEAD for the type and streams the GET body to a file.
// Usage: node peer.mjs BASE_URL WORKFLOW_JSON_FILE OUT_DIR
// Prints one JSON line: {end_ms (epoch, fractional), cpu_ms, max_rss_kb, bytes}.
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { pipeline } from "node:stream/promises";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { performance } from "node:perf_hooks";

const here = path.dirname(fileURLToPath(import.meta.url));
const WebSocket = createRequire(path.resolve(here, "../../tests/js/package.json"))("ws");

const [base, workflowFile, outDir] = process.argv.slice(2);
const workflow = JSON.parse(fs.readFileSync(workflowFile, "utf8"));
const cpu0 = process.cpuUsage();
const clientId = crypto.randomUUID();

function request(method, url, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers: body ? { "Content-Type": "application/json" } : {} }, resolve);
    req.on("error", reject);
    req.end(body);
  });
}
const readJson = async (res) => {
  const chunks = [];
  for await (const c of res) chunks.push(c);
  return JSON.parse(Buffer.concat(chunks).toString("utf8"));
};

const ws = new WebSocket(`${base.replace(/^http/, "ws")}/ws?clientId=${clientId}`);
await new Promise((resolve, reject) => (ws.once("open", resolve), ws.once("error", reject)));
const outputs = [];
let promptId = null;
const early = []; // messages that came before the submission's answer named the prompt
let resolveFinished;
const finished = new Promise((resolve) => (resolveFinished = resolve));
function handle(msg) {
  if (msg.data?.prompt_id !== promptId) return;
  if (msg.type === "executed") {
    for (const rec of [...(msg.data.output?.images ?? []), ...(msg.data.output?.gifs ?? [])]) {
      outputs.push(`${base}/view?${new URLSearchParams(rec)}`);
    }
  }
  if (msg.type === "executing" && msg.data.node === null) resolveFinished();
}
ws.on("message", (data, binary) => {
  if (binary) return;
  const msg = JSON.parse(data.toString("utf8"));
  if (promptId === null) early.push(msg);
  else handle(msg);
});
const submitted = await readJson(await request("POST", `${base}/prompt`, JSON.stringify({ prompt: workflow, client_id: clientId })));
promptId = submitted.prompt_id;
early.splice(0).forEach(handle);
await finished;

let bytes = 0;
for (const [i, url] of outputs.entries()) {
  const head = await request("HEAD", url);
  head.resume();
  const type = String(head.headers["content-type"] ?? "");
  const file = path.join(outDir, `out-${i}${type.startsWith("video/") ? ".mp4" : ".png"}`);
  const res = await request("GET", url);
  await pipeline(res, fs.createWriteStream(file));
  bytes += fs.statSync(file).size;
}
const end = performance.timeOrigin + performance.now();
ws.close();
const cpu = process.cpuUsage(cpu0);
console.log(JSON.stringify({ end_ms: end, cpu_ms: (cpu.user + cpu.system) / 1000, max_rss_kb: process.resourceUsage().maxRSS, bytes }));
