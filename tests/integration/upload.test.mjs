// Image upload and stored-file serving through the real binary: the stored name, format and size
// of each kind of upload, refusals that store nothing, a kill during an upload, and /api/file with
// its types, HEAD, ranges and the media folder moving. Test images are PNGs written here.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import zlib from "node:zlib";
import { after, before, describe, test } from "node:test";
import { startServer, tempDir, waitFor } from "./harness.mjs";

const MiB = 1048576;

function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(4);
  head.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([head, body, crc]);
}
// An 8-bit PNG of `channels` (3: RGB, 4: RGBA); `pixel(x, y)` gives the channel values, or random
// noise when absent, which does not compress and so sets the file's size.
function png(width, height, channels, pixel) {
  const row = 1 + width * channels;
  const raw = pixel ? Buffer.alloc(row * height) : crypto.randomBytes(row * height);
  for (let y = 0; y < height; y++) {
    raw[y * row] = 0;
    if (pixel) for (let x = 0; x < width; x++) raw.set(pixel(x, y), y * row + 1 + x * channels);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, channels === 4 ? 6 : 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(raw, { level: 1 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}
function pngSize(buf) {
  return { width: buf.readUInt32BE(16), height: buf.readUInt32BE(20) };
}
function kind(buf) {
  if (buf.subarray(1, 4).toString("latin1") === "PNG") return "png";
  if (buf[0] === 0xff && buf[1] === 0xd8) return "jpeg";
  if (buf.subarray(8, 12).toString("latin1") === "WEBP") return "webp";
  return "other";
}
// Whole files only: a PNG ends with its IEND chunk, a JPEG with its end-of-image marker.
function complete(buf) {
  if (kind(buf) === "png") return buf.subarray(-8, -4).toString("latin1") === "IEND";
  if (kind(buf) === "jpeg") return buf[buf.length - 2] === 0xff && buf[buf.length - 1] === 0xd9;
  return buf.length > 0;
}

async function upload(srv, bytes, filename, query = "") {
  const form = new FormData();
  form.append("file", new Blob([bytes]), filename);
  const r = await fetch(`${srv.base}/api/upload_image${query}`, { method: "POST", body: form });
  const text = await r.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {}
  return { status: r.status, json, text };
}
const finalNames = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir).filter((n) => /^im_[A-Za-z0-9]{8}\.\w+$/.test(n)) : []);

describe("upload_image", () => {
  let srv;
  let files;
  before(async () => {
    srv = await startServer({ env: { DEFAULT_PORT: "57988" } });
    files = path.join(srv.dataDir, "files");
  });
  after(async () => srv.stop());

  test("stores each kind under a fresh name with the answer's keys in order", async () => {
    const small = png(600, 400, 3); // about 0.7 MiB of noise
    const bigTransparent = png(1200, 1100, 4, null); // about 5 MiB with an alpha band
    assert.ok(bigTransparent.length > 5 * MiB);
    const cases = [
      { what: "png kept", bytes: small, name: "a.png", ext: "png", kind: "png", size: { width: 600, height: 400 } },
      { what: ".jpeg stored as jpg", bytes: small, name: "b.jpeg", ext: "jpg", kind: "jpeg", size: { width: 600, height: 400 } },
      { what: "no extension stored as jpg", bytes: small, name: "upload", ext: "jpg", kind: "jpeg", size: { width: 600, height: 400 } },
      { what: "limit equal to the size: not compressed", bytes: small, name: "c.png", query: `?max_size_mb=${small.length / MiB}`, ext: "png", kind: "png", size: { width: 600, height: 400 } },
      { what: "one byte over: compressed", bytes: small, name: "d.png", query: `?max_size_mb=${(small.length - 1) / MiB}`, ext: "jpg", kind: "jpeg" },
      { what: "big transparent png flattened and compressed", bytes: bigTransparent, name: "big.png", ext: "jpg", kind: "jpeg" },
    ];
    for (const c of cases) {
      const r = await upload(srv, c.bytes, c.name, c.query);
      assert.equal(r.status, 200, `${c.what}: ${r.text}`);
      assert.deepEqual(Object.keys(r.json), ["file_id", "url", "width", "height"], c.what);
      assert.match(r.json.file_id, new RegExp(`^im_[A-Za-z0-9]{8}\\.${c.ext}$`), c.what);
      assert.equal(r.json.url, `http://localhost:57988/api/file/${r.json.file_id}`, c.what);
      if (c.size) assert.deepEqual({ width: r.json.width, height: r.json.height }, c.size, c.what);
      const stored = fs.readFileSync(path.join(files, r.json.file_id));
      assert.equal(kind(stored), c.kind, c.what);
      if (c.kind === "png") assert.deepEqual(pngSize(stored), { width: r.json.width, height: r.json.height }, c.what);
      else assert.ok(stored.length <= 3 * MiB || c.query, c.what);
      const served = Buffer.from(await (await fetch(`${srv.base}/api/file/${r.json.file_id}`)).arrayBuffer());
      assert.ok(served.equals(stored), c.what);
    }
  });

  test("refuses what it cannot take and stores nothing", async () => {
    const good = png(64, 64, 3);
    const before = finalNames(files).sort();
    const cases = [
      { what: "truncated png", bytes: good.subarray(0, good.length >> 1), name: "t.png", status: 500 },
      { what: "corrupt png", bytes: Buffer.concat([good.subarray(0, 33), crypto.randomBytes(200)]), name: "c.png", status: 500 },
      { what: "not an image", bytes: Buffer.from("just some text"), name: "n.png", status: 500 },
      { what: "a type no encoder writes", bytes: good, name: "v.svg", status: 500 },
      { what: "max_size_mb not a number", bytes: good, name: "q.png", query: "?max_size_mb=big", status: 422 },
    ];
    for (const c of cases) {
      const r = await upload(srv, c.bytes, c.name, c.query);
      assert.equal(r.status, c.status, `${c.what}: ${r.text}`);
      assert.ok(r.json && r.json.detail, c.what);
    }
    const missing = await fetch(`${srv.base}/api/upload_image`, { method: "POST", body: (() => { const f = new FormData(); f.append("other", "x"); return f; })() });
    assert.equal(missing.status, 422);
    assert.deepEqual((await missing.json()).detail[0].loc, ["body", "file"]);
    assert.deepEqual(finalNames(files).sort(), before);
  });
});

describe("file serving", () => {
  let srv;
  let files;
  let stored;
  before(async () => {
    srv = await startServer();
    files = path.join(srv.dataDir, "files");
    const r = await upload(srv, png(300, 200, 3), "x.png");
    stored = r.json.file_id;
  });
  after(async () => srv.stop());

  test("serves plain stored names with their type, HEAD and ranges", async () => {
    const bytes = fs.readFileSync(path.join(files, stored));
    const outside = path.join(srv.dataDir, "outside.txt");
    fs.writeFileSync(outside, "not media");
    fs.symlinkSync(outside, path.join(files, "out.png"));
    fs.writeFileSync(path.join(files, "clip.mp4"), Buffer.alloc(1000, 7));

    const get = await fetch(`${srv.base}/api/file/${stored}`);
    assert.equal(get.status, 200);
    assert.equal(get.headers.get("content-type"), "image/png");
    const head = await fetch(`${srv.base}/api/file/${stored}`, { method: "HEAD" });
    assert.equal(head.status, 200);
    assert.equal(Number(head.headers.get("content-length")), bytes.length);
    const range = await fetch(`${srv.base}/api/file/${stored}`, { headers: { Range: "bytes=10-19" } });
    assert.equal(range.status, 206);
    assert.ok(Buffer.from(await range.arrayBuffer()).equals(bytes.subarray(10, 20)));
    const video = await fetch(`${srv.base}/api/file/clip.mp4`, { headers: { Range: "bytes=-100" } });
    assert.equal(video.status, 206);
    assert.equal(video.headers.get("content-type"), "video/mp4");
    assert.equal((await video.arrayBuffer()).byteLength, 100);

    const refused = ["out.png", "missing.png", "..%2Fconfig.toml", "sub%2Fx.png", "sub%5Cx.png", "x%00.png", "clip.mp4/"];
    for (const name of refused) {
      const r = await fetch(`${srv.base}/api/file/${name}`);
      assert.equal(r.status, 404, name);
      assert.deepEqual(await r.json(), { detail: "File not found" }, name);
    }
  });

  // sendfile has no flag against SIGPIPE: a peer gone while a file is still being sent must end
  // that connection, not the process.
  test("clients that leave in the middle of a large file do not take the server down", async () => {
    fs.writeFileSync(path.join(files, "large.mp4"), Buffer.alloc(32 * MiB, 1));
    const port = Number(new URL(srv.base).port);
    for (let i = 0; i < 12; i++) {
      await new Promise((resolve) => {
        const s = net.connect(port, "127.0.0.1", () => {
          s.write(`GET /api/file/large.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=${i}-\r\n\r\n`);
        });
        s.once("data", () => {
          s.destroy();
          resolve();
        });
        s.on("error", resolve);
      });
    }
    await new Promise((r) => setTimeout(r, 200));
    const health = await fetch(`${srv.base}/api/health`);
    assert.equal(health.status, 200);
  });

  test("a file stored before the media folder moved is still found", async () => {
    const moved = tempDir("vellorin-media-");
    const r = await fetch(`${srv.base}/api/settings/my_assets_dir_path`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ path: moved }),
    });
    assert.equal(r.status, 200, await r.text());
    const fresh = await upload(srv, png(20, 20, 3), "y.png");
    assert.ok(fs.existsSync(path.join(moved, fresh.json.file_id)));
    assert.equal((await fetch(`${srv.base}/api/file/${fresh.json.file_id}`)).status, 200);
    assert.equal((await fetch(`${srv.base}/api/file/${stored}`)).status, 200);
  });

  // The server keeps what it read from settings.json while the file stays unchanged; an edit by
  // hand must be seen by the very next request.
  test("a media folder set by editing settings.json by hand is used from the next request", async () => {
    const settingsFile = path.join(srv.dataDir, "settings.json");
    const elsewhere = tempDir("vellorin-media-");
    fs.writeFileSync(path.join(elsewhere, "only-there.png"), "elsewhere");
    const get = async () => (await fetch(`${srv.base}/api/file/only-there.png`)).status;
    // Long enough unchanged for the server to keep what it reads (it reads again for two seconds
    // after any change).
    await waitFor(() => Date.now() - fs.statSync(settingsFile).ctimeMs > 2500, 10000, "settings.json to settle");
    assert.equal(await get(), 404);
    assert.equal(await get(), 404);
    const settings = JSON.parse(fs.readFileSync(settingsFile, "utf8"));
    fs.writeFileSync(settingsFile, JSON.stringify({ ...settings, my_assets_dir_path: elsewhere }));
    assert.equal(await get(), 200);
    fs.writeFileSync(settingsFile, JSON.stringify(settings));
    assert.equal(await get(), 404);
  });
});

// The file route writes its log lines in batches: none may be lost, and those still waiting when
// the server stops are written before it exits.
test("every file served is logged, the last ones at shutdown", async () => {
  const srv = await startServer();
  const name = (await upload(srv, png(16, 16, 3), "l.png")).json.file_id;
  const line = `🦄get_file file_path ${path.join(srv.dataDir, "files", name)}`;
  const logged = () => srv.output().split("\n").filter((l) => l === line).length;
  for (let i = 0; i < 5; i++) assert.equal((await fetch(`${srv.base}/api/file/${name}`)).status, 200);
  await waitFor(() => logged() === 5, 5000, "five log lines");
  assert.equal((await fetch(`${srv.base}/api/file/${name}`)).status, 200);
  await srv.stop();
  assert.equal(logged(), 6);
});

describe("kill -9 during an upload", () => {
  // The body is sent up to its last bytes, or whole, and the server is killed while it spools or
  // while it encodes: whatever it left, no half file is under a final name.
  for (const whole of [false, true]) {
    test(whole ? "after the whole body" : "while the body arrives", async () => {
      const srv = await startServer();
      const files = path.join(srv.dataDir, "files");
      const spool = path.join(srv.dataDir, "tmp");
      const image = png(2400, 2000, 4); // about 19 MiB: a long encode, well over the limit
      const boundary = "----vellorinkill";
      const head = Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="k.png"\r\nContent-Type: image/png\r\n\r\n`);
      const tail = Buffer.from(`\r\n--${boundary}--\r\n`);
      const body = Buffer.concat([head, image, tail]);
      const sock = net.connect(srv.port, "127.0.0.1");
      sock.on("error", () => {});
      await new Promise((resolve) => sock.once("connect", resolve));
      sock.write(`POST /api/upload_image HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=${boundary}\r\nContent-Length: ${body.length}\r\n\r\n`);
      sock.write(whole ? body : body.subarray(0, body.length - 1000));
      const spooled = () => (fs.existsSync(spool) ? fs.readdirSync(spool).map((n) => fs.statSync(path.join(spool, n)).size) : []);
      await waitFor(() => spooled().some((n) => n >= image.length - 256 * 1024), 20000, "the spooled upload");
      await srv.kill9();
      sock.destroy();
      for (const name of finalNames(files)) assert.ok(complete(fs.readFileSync(path.join(files, name))), name);
      if (!whole) assert.deepEqual(finalNames(files), []);
    });
  }
});
