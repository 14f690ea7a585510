// Drives the chat benchmark: runs the fake model service in this process, so that the time a
// chunk left the fake and the time its delta event reached a Socket.IO client here are on one
// clock, and measures each side (our server, the relay peer) that run.sh started.
// Usage: node driver.mjs --side NAME:PORT:PID [--side ...] [--deltas 1000] [--gap 2]
//        [--concurrency 1,20] [--cancel-tries 20]
// Prints one JSON object: {side: {"c1": {p50, p99, cpuPer1000, deltas}, "c20": {...},
// cancel: {fromRequest, fromAnswer}}}, in milliseconds and CPU seconds.
import fs from "node:fs";
import { execFileSync } from "node:child_process";
import { performance } from "node:perf_hooks";
import { io } from "socket.io-client";
import { startFakeModelService } from "../../tests/fakes/fake_model_service.mjs";

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : dflt;
};
const sides = args.flatMap((a, i) => (a === "--side" ? [args[i + 1]] : [])).map((s) => {
  const [name, port, pid] = s.split(":");
  return { name, base: `http://127.0.0.1:${port}`, pid: Number(pid) };
});
const DELTAS = Number(opt("deltas", 1000));
const GAP_MS = Number(opt("gap", 2));
const LEVELS = opt("concurrency", "1,20").split(",").map(Number);
const CANCEL_TRIES = Number(opt("cancel-tries", 20));
const CLK_TCK = Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim()) || 100;

const log = (...a) => console.error("bench:", ...a);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(fn, timeoutMs, label) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${label}`);
    await sleep(2);
  }
}

// utime + stime of a process, in seconds.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / CLK_TCK;
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
const median = (xs) => quantile([...xs].sort((a, b) => a - b), 0.5);

const fake = await startFakeModelService({ flavor: "openai" });
// The fake learns which run a request belongs to from its user text.
const runs = new Map(); // session id -> { turn, rec }
fake.onRequest((body, rec) => {
  const sid = /^bench (\S+)$/.exec(body.messages?.at(-1)?.content ?? "")?.[1];
  const run = runs.get(sid);
  if (!run) return undefined;
  run.rec = rec;
  return run.turn;
});
const textModel = { provider: "openai", model: "gpt-fake", url: fake.baseUrl };

async function post(base, route, body) {
  const r = await fetch(`${base}${route}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  const json = await r.json().catch(() => null);
  if (r.status !== 200) throw new Error(`${route} answered ${r.status} ${JSON.stringify(json)}`);
  return json;
}

async function connect(base) {
  const socket = io(base, { transports: ["websocket"], reconnection: false, forceNew: true });
  const listeners = new Map(); // session id -> fn(event, arrivedAt)
  socket.on("session_update", (e) => {
    const at = performance.now();
    listeners.get(e.session_id)?.(e, at);
  });
  await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`no "connected" from ${base}`)), 10000);
    socket.once("connected", () => (clearTimeout(t), resolve()));
    socket.once("connect_error", (e) => (clearTimeout(t), reject(e)));
  });
  return { socket, listeners };
}

let seq = 0;
const newSid = (side, what) => `bench-${side}-${what}-${process.pid}-${++seq}`;

// `n` runs at once, each streaming `deltas` pieces; the delay of every delta and the side's CPU.
async function streamRuns(side, client, n, deltas) {
  const sessions = Array.from({ length: n }, () => newSid(side.name, `c${n}`));
  const delays = [];
  let received = 0;
  const finished = new Set();
  for (const sid of sessions) {
    const pieces = Array.from({ length: deltas }, (_, i) => `d${i} `);
    const run = { turn: { text: pieces, gapMs: GAP_MS }, rec: null };
    runs.set(sid, run);
    client.listeners.set(sid, (e, at) => {
      if (e.type === "delta") {
        const i = Number(e.text.slice(1, -1));
        // Entry 0 is the role chunk; piece i is entry i + 1.
        const sent = run.rec?.chunkSentAt[i + 1];
        if (sent && sent.text === e.text) delays.push(at - sent.at);
        received++;
      } else if (e.type === "done") {
        finished.add(sid);
      }
    });
  }
  const cpu0 = cpuSeconds(side.pid);
  await Promise.all(sessions.map((sid) => post(side.base, "/api/chat", { session_id: sid, canvas_id: "", text_model: textModel, tool_list: [], messages: [{ role: "user", content: `bench ${sid}` }] })));
  await waitFor(() => finished.size === n, 120000 + n * deltas * GAP_MS * 2, `${side.name}: ${n} runs to finish`);
  const cpu = cpuSeconds(side.pid) - cpu0;
  for (const sid of sessions) {
    client.listeners.delete(sid);
    runs.delete(sid);
  }
  const expected = n * deltas;
  if (received !== expected || delays.length !== expected) log(`${side.name}: ${received} deltas received, ${delays.length} matched, ${expected} sent`);
  delays.sort((a, b) => a - b);
  return { p50: quantile(delays, 0.5), p99: quantile(delays, 0.99), cpuPer1000: cpu / (expected / 1000), deltas: received };
}

// Time from the cancel request, and from its answer, to the fake seeing the model connection
// closed; the medians. The second is below zero when the close is seen before the answer arrives.
async function cancelToClose(side, client, tries) {
  const fromRequest = [];
  const fromAnswer = [];
  for (let t = 0; t < tries; t++) {
    const sid = newSid(side.name, "cancel");
    const run = { turn: { text: ["first "], hang: true }, rec: null };
    runs.set(sid, run);
    let delta = false;
    let done = false;
    client.listeners.set(sid, (e) => {
      if (e.type === "delta") delta = true;
      if (e.type === "done") done = true;
    });
    await post(side.base, "/api/chat", { session_id: sid, canvas_id: "", text_model: textModel, tool_list: [], messages: [{ role: "user", content: `bench ${sid}` }] });
    await waitFor(() => delta, 10000, `${side.name}: first delta`);
    const askedAt = performance.now();
    const answer = await post(side.base, `/api/cancel/${sid}`, {});
    const answeredAt = performance.now();
    if (answer?.status !== "cancelled") throw new Error(`cancel answered ${JSON.stringify(answer)}`);
    await waitFor(() => run.rec.closedAt !== null, 10000, `${side.name}: the model connection to close`);
    fromRequest.push(run.rec.closedAt - askedAt);
    fromAnswer.push(run.rec.closedAt - answeredAt);
    await waitFor(() => done, 10000, `${side.name}: done after cancel`);
    client.listeners.delete(sid);
    runs.delete(sid);
  }
  return { fromRequest: median(fromRequest), fromAnswer: median(fromAnswer) };
}

const results = {};
for (const side of sides) {
  const client = await connect(side.base).catch((e) => (log(`${side.name}: ${e.message}`), null));
  if (!client) continue;
  try {
    log(`${side.name}: warm-up`);
    await streamRuns(side, client, 1, 100);
    const r = {};
    for (const n of LEVELS) {
      log(`${side.name}: ${n} concurrent run(s) of ${DELTAS} deltas, ${GAP_MS} ms apart`);
      r[`c${n}`] = await streamRuns(side, client, n, DELTAS);
    }
    log(`${side.name}: cancel to close x${CANCEL_TRIES}`);
    r.cancel = await cancelToClose(side, client, CANCEL_TRIES);
    results[side.name] = r;
  } catch (e) {
    log(`${side.name}: ${e.message}`);
  } finally {
    client.socket.close();
  }
}
await fake.stop();
console.log(JSON.stringify(results));
