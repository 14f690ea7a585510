// The request pipeline of the real binary: answers decided from the head alone, uploads streamed
// to disk, and a client that leaves taking its outbound work with it.
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { parseRaw, startServer, waitFor } from "./harness.mjs";

// Sends a request head only, never its body, and collects the answer until the server closes.
function headOnly(port, head) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, "127.0.0.1");
    let data = "";
    const timer = setTimeout(() => {
      sock.destroy();
      reject(new Error("no answer while the body was withheld"));
    }, 5000);
    sock.on("connect", () => sock.write(head + "Connection: close\r\n\r\n"));
    sock.on("data", (d) => (data += d.toString("latin1")));
    sock.on("error", () => {});
    sock.on("close", () => {
      clearTimeout(timer);
      resolve(parseRaw(data));
    });
  });
}

// A provider that accepts the connection and the request and never answers; it records when the
// server's side of each connection went away.
function silentProvider() {
  const closes = [];
  let accepted = 0;
  let received = 0;
  const srv = net.createServer((sock) => {
    accepted++;
    sock.on("data", (d) => (received += d.length));
    sock.on("error", () => {});
    sock.on("close", () => closes.push(performance.now()));
  });
  return {
    srv,
    closes,
    accepted: () => accepted,
    received: () => received,
    listen: () => new Promise((r) => srv.listen(0, "127.0.0.1", () => r(srv.address().port))),
  };
}

describe("request pipeline", () => {
  let srv;
  before(async () => {
    srv = await startServer({ env: { VELLORIN_TEST_HOOKS: "1" } });
  });
  after(async () => {
    await srv.stop();
  });

  test("refusals come before the body is sent", async () => {
    const big = "Content-Length: 268435456\r\nContent-Type: application/json\r\n";
    const cases = [
      { name: "foreign origin", head: `POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n${big}`, status: 403 },
      { name: "over the JSON cap", head: `POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n${big}`, status: 413 },
      { name: "no such API route", head: `DELETE /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n${big}`, status: 405 },
      { name: "foreign host", head: `POST /api/settings HTTP/1.1\r\nHost: evil.example\r\n${big}`, status: 400 },
      { name: "cross-site realtime", head: "GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\nOrigin: https://evil.example\r\n", status: 403 },
      { name: "cross-site picture", head: "GET /api/serve_file?file_path=/etc/hostname HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n", status: 403 },
    ];
    for (const c of cases) {
      const res = await headOnly(srv.port, c.head);
      assert.equal(res.status, c.status, c.name);
    }
    // The server is still serving.
    assert.equal((await fetch(`${srv.base}/api/health`)).status, 200);
  });

  test("an upload is spooled under the data directory and gone afterwards", async () => {
    const boundary = "----bench7MA4YWxkTrZu0gW";
    const file = Buffer.alloc(3 * 1024 * 1024 + 5, 0x2d); // all '-': near-delimiters everywhere
    const body = Buffer.concat([
      Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="note"\r\n\r\nhi\r\n--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="a.bin"\r\n\r\n`),
      file,
      Buffer.from(`\r\n--${boundary}--\r\n`),
    ]);
    const res = await fetch(`${srv.base}/api/__test/upload`, {
      method: "POST",
      headers: { "Content-Type": `multipart/form-data; boundary=${boundary}` },
      body,
    });
    assert.equal(res.status, 200);
    assert.deepEqual(await res.json(), {
      parts: [
        { name: "note", size: 2, spooled: false },
        { name: "file", size: file.length, spooled: true, filename: "a.bin" },
      ],
    });
    const tmp = path.join(srv.dataDir, "tmp");
    assert.equal((fs.statSync(tmp).mode & 0o777).toString(8), "700");
    // The spooled file goes with the request, which the server lets go just after the answer is out.
    await waitFor(() => fs.readdirSync(tmp).length === 0, 5000, "the spooled upload to be removed").catch(() => {});
    assert.deepEqual(fs.readdirSync(tmp), []);
  });

  test("a client that disconnects during a provider test closes the provider's connection at once", async () => {
    const provider = silentProvider();
    const port = await provider.listen();
    try {
      const ctl = new AbortController();
      const pending = fetch(`${srv.base}/api/config/test`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ provider: "openai", url: `http://127.0.0.1:${port}/v1`, api_key: "sk-test", models: { m: { type: "text" } } }),
        signal: ctl.signal,
      }).catch((e) => e);
      await waitFor(() => provider.accepted() > 0, 5000, "the provider to be called").catch(() => {});
      assert.equal(provider.accepted(), 1, "the provider was never called");
      // the server has sent its request and now waits for an answer that never comes
      await waitFor(() => provider.received() > 0, 5000, "the request to reach the provider");
      const abortedAt = performance.now();
      ctl.abort();
      assert.equal((await pending).name, "AbortError");
      await waitFor(() => provider.closes.length > 0, 2000, "the provider's connection to close").catch(() => {});
      assert.equal(provider.closes.length, 1, "the provider's connection stayed open");
      assert.ok(provider.closes[0] - abortedAt < 100, `closed after ${(provider.closes[0] - abortedAt).toFixed(1)} ms`);
    } finally {
      provider.srv.close();
    }
  });
});
