// Reads the benchmark's SSE stream once with Node's built-in fetch and prints the same figures as
// `sse_bench --client`. process.hrtime reads CLOCK_MONOTONIC, the clock the server stamps.
const url = process.argv[2];

// Warm-up: the first fetch loads its HTTP stack; that is not part of the per-chunk cost.
await (await fetch(url + "?n=1")).text();

const cpu0 = process.cpuUsage();
const delays = [];
let pending = "";
const res = await fetch(url, { headers: { Accept: "text/event-stream" } });
const reader = res.body.getReader();
const decoder = new TextDecoder();
for (;;) {
  const { value, done } = await reader.read();
  if (done) break;
  pending += decoder.decode(value, { stream: true });
  let start = 0;
  for (;;) {
    const end = pending.indexOf("\n\n", start);
    if (end < 0) break;
    const at = pending.indexOf('"t":', start);
    if (at >= 0 && at < end) {
      const t = BigInt(pending.slice(at + 4, pending.indexOf("}", at)));
      delays.push(Number(process.hrtime.bigint() - t) / 1000);
    }
    start = end + 2;
  }
  pending = pending.slice(start);
}
const cpu = process.cpuUsage(cpu0);
delays.sort((a, b) => a - b);
const pct = (p) => (delays.length ? delays[Math.min(delays.length - 1, Math.floor(p * delays.length))] : 0);
const mean = delays.length ? delays.reduce((a, b) => a + b, 0) / delays.length : 0;
const n = delays.length;
console.log(JSON.stringify({
  client: "node fetch",
  chunks: n,
  cpu_us_per_chunk: n ? Number(((cpu.user + cpu.system) / n).toFixed(3)) : 0,
  delay_us_mean: Number(mean.toFixed(1)),
  delay_us_p50: Number(pct(0.5).toFixed(1)),
  delay_us_p99: Number(pct(0.99).toFixed(1)),
  delay_us_max: Number((delays[n - 1] ?? 0).toFixed(1)),
}));
