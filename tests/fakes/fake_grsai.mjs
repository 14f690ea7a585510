// A fake of the Grsai drawing API on loopback: the completions call (as an event stream or as one
// JSON answer), the nano-banana submit with its result poll, the Sora-2 video call (event stream
// or JSON), and the image and video files its answers point to. Every request is recorded; a wrong
// bearer key gets 401.
import http from "node:http";
import zlib from "node:zlib";

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

export function pngChunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// An RGB PNG of width x height in one colour.
export function makePng(width, height, [r, g, b] = [200, 40, 40]) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // colour type RGB
  const row = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x++) row.set([r, g, b], 1 + x * 3);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk("IHDR", ihdr),
    pngChunk("IDAT", zlib.deflateSync(raw)),
    pngChunk("IEND", Buffer.alloc(0)),
  ]);
}

// The text chunks of a PNG (tEXt, zTXt, iTXt) as key to text, and its pixel size.
export function readPng(buf) {
  const texts = {};
  let width = 0;
  let height = 0;
  for (let at = 8; at + 8 <= buf.length; ) {
    const len = buf.readUInt32BE(at);
    const type = buf.toString("latin1", at + 4, at + 8);
    const data = buf.subarray(at + 8, at + 8 + len);
    if (type === "IHDR") {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
    } else if (type === "tEXt") {
      const nul = data.indexOf(0);
      texts[data.toString("latin1", 0, nul)] = data.toString("latin1", nul + 1);
    } else if (type === "zTXt") {
      const nul = data.indexOf(0);
      texts[data.toString("latin1", 0, nul)] = zlib.inflateSync(data.subarray(nul + 2)).toString("latin1");
    } else if (type === "iTXt") {
      const nul = data.indexOf(0);
      const key = data.toString("latin1", 0, nul);
      const compressed = data[nul + 1] === 1;
      let p = nul + 3;
      p = data.indexOf(0, p) + 1; // language tag
      p = data.indexOf(0, p) + 1; // translated keyword
      const rest = data.subarray(p);
      texts[key] = (compressed ? zlib.inflateSync(rest) : rest).toString("utf8");
    }
    at += 12 + len;
  }
  return { width, height, texts };
}

// A minimal MP4 written box by box: ftyp and a moov with one video track of width x height and no
// sample, which is all a prober needs for the track's size.
export function makeMp4(width, height) {
  const u32 = (v) => {
    const b = Buffer.alloc(4);
    b.writeUInt32BE(v >>> 0);
    return b;
  };
  const u16 = (v) => {
    const b = Buffer.alloc(2);
    b.writeUInt16BE(v);
    return b;
  };
  const zeros = (n) => Buffer.alloc(n);
  const box = (type, ...parts) => {
    const payload = Buffer.concat(parts);
    return Buffer.concat([u32(8 + payload.length), Buffer.from(type, "latin1"), payload]);
  };
  const fullBox = (type, flags, ...parts) => box(type, u32(flags & 0xffffff), ...parts);
  const matrix = () => Buffer.concat([u32(0x10000), u32(0), u32(0), u32(0), u32(0x10000), u32(0), u32(0), u32(0), u32(0x40000000)]);
  const ftyp = box("ftyp", Buffer.from("isom"), u32(512), Buffer.from("isomiso2avc1mp41"));
  const mvhd = fullBox("mvhd", 0, u32(0), u32(0), u32(1000), u32(1000), u32(0x10000), u16(0x0100), zeros(10), matrix(), zeros(24), u32(2));
  const tkhd = fullBox("tkhd", 3, u32(0), u32(0), u32(1), u32(0), u32(1000), zeros(8), u16(0), u16(0), u16(0), u16(0), matrix(),
    u32(width * 65536), u32(height * 65536));
  const mdhd = fullBox("mdhd", 0, u32(0), u32(0), u32(1000), u32(1000), u16(0x55c4), u16(0));
  const hdlr = fullBox("hdlr", 0, u32(0), Buffer.from("vide"), zeros(12), Buffer.from("VideoHandler\0", "latin1"));
  const vmhd = fullBox("vmhd", 1, zeros(8));
  const dinf = box("dinf", fullBox("dref", 0, u32(1), fullBox("url ", 1)));
  const avc1 = box("avc1", zeros(6), u16(1), zeros(16), u16(width), u16(height), u32(0x480000), u32(0x480000), u32(0), u16(1), zeros(32),
    u16(0x18), u16(0xffff));
  const stbl = box("stbl", fullBox("stsd", 0, u32(1), avc1), fullBox("stts", 0, u32(0)), fullBox("stsc", 0, u32(0)),
    fullBox("stsz", 0, u32(0), u32(0)), fullBox("stco", 0, u32(0)));
  const trak = box("trak", tkhd, box("mdia", mdhd, hdlr, box("minf", vmhd, dinf, stbl)));
  return Buffer.concat([ftyp, box("moov", mvhd, trak)]);
}

const _sse = (res, events) => {
  res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
  for (const e of events) res.write(`data: ${JSON.stringify(e)}\n\n`);
  res.end("data: [DONE]\n\n");
};
const _json = (res, status, body) => {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(body));
};

// `apiKey`: the bearer key it accepts. `as`: "sse" or "json", how the completions and video calls
// answer, or "running": a video stream that ends while the job still runs (changeable through
// `answerAs`). `image` and `video`: the files the answers point to.
export async function startFakeGrsai({ apiKey, as = "sse", image = makePng(48, 32), video = makeMp4(320, 240), pollsRunning = 1 } = {}) {
  const requests = [];
  const draws = new Map(); // id to result polls so far
  let mode = as;
  let seq = 0;
  let baseUrl = "";

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const raw = Buffer.concat(chunks).toString("utf8");
      let body = null;
      try {
        body = raw ? JSON.parse(raw) : null;
      } catch {
        body = raw;
      }
      const path = new URL(req.url, "http://fake").pathname;
      requests.push({ method: req.method, path, headers: req.headers, body });
      if (req.method === "GET" && path === "/files/image.png") {
        res.writeHead(200, { "Content-Type": "image/png", "Content-Length": image.length });
        return res.end(image);
      }
      if (req.method === "GET" && path === "/files/video.mp4") {
        res.writeHead(200, { "Content-Type": "video/mp4", "Content-Length": video.length });
        return res.end(video);
      }
      if (req.headers.authorization !== `Bearer ${apiKey}`) return _json(res, 401, { code: 401, msg: "invalid api key" });
      if (req.method !== "POST") return _json(res, 405, { msg: "method not allowed" });
      const task = `task-${++seq}`;
      if (path === "/v1/draw/completions") {
        const done = { id: task, status: "succeeded", progress: 100, url: `${baseUrl}/files/image.png`, width: 1024, height: 1024 };
        if (mode === "sse") return _sse(res, [{ id: task, status: "running", progress: 30 }, done]);
        return _json(res, 200, { code: 0, data: done });
      }
      if (path === "/v1/draw/nano-banana") {
        draws.set(task, 0);
        return _json(res, 200, { code: 0, msg: "success", data: { id: task } });
      }
      if (path === "/v1/draw/result") {
        const id = body?.id;
        if (!draws.has(id)) return _json(res, 200, { code: -22, msg: "task not found" });
        const n = draws.get(id);
        draws.set(id, n + 1);
        if (n < pollsRunning) return _json(res, 200, { code: 0, data: { id, status: "running", progress: 50 } });
        return _json(res, 200, {
          code: 0,
          data: { id, status: "succeeded", progress: 100, results: [{ url: `${baseUrl}/files/image.png`, content: "a drawing" }] },
        });
      }
      if (path === "/v1/video/sora-video") {
        const done = { id: task, status: "succeeded", progress: 100, results: [{ url: `${baseUrl}/files/video.mp4` }] };
        const running = { data: { id: task, status: "running", progress: 20 } };
        if (mode === "running") return _sse(res, [running]);
        if (mode === "sse") return _sse(res, [running, { data: done }]);
        return _json(res, 200, { code: 0, data: done });
      }
      return _json(res, 404, { msg: `no route ${path}` });
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  baseUrl = `http://127.0.0.1:${server.address().port}`;
  return {
    baseUrl,
    requests: () => requests.slice(),
    answerAs: (m) => (mode = m),
    stop: () => new Promise((resolve) => (server.closeAllConnections?.(), server.close(() => resolve()))),
  };
}
