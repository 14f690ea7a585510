"use strict";
// The polling → WebSocket upgrade step by step with a raw Engine.IO client.

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startTarget } = require("./lib/target");
const { RawWs, broadcast, pollGet, pollPost, pollSession, reachedServer, splitPayload, withTimeout, wsUrl } = require("./lib/wire");

let target;
before(async () => {
  target = await startTarget();
});
after(async () => {
  await target.cleanup();
});

describe("upgrade", { concurrency: true }, () => {
  it("probe, noop on the held GET, upgrade, then polling is refused and nothing queued meanwhile is lost", async () => {
    const { sid, open } = await pollSession(target.base);
    assert.deepEqual(open.upgrades, ["websocket"]);

    let heldDone = false;
    const get = pollGet(target.base, sid, { timeout: 8000 });
    const held = get.finally(() => {
      heldDone = true;
    });
    await reachedServer(target.base, get);
    assert.equal(heldDone, false, "with nothing queued the GET is held");

    const ws = new RawWs(wsUrl(target.base, { sid }));
    try {
      await withTimeout(ws.opened, 5000, "probe WebSocket open");
      ws.send("2probe");
      assert.equal(await ws.next(5000, "3probe"), "3probe");

      // the client only sends `5` once its GET has returned; the server must release it with a noop
      const res = await withTimeout(held, 3000, "held GET released during the upgrade");
      assert.equal(res.status, 200);
      assert.deepEqual(splitPayload(res.text), ["6"]);

      // emitted between probe and upgrade with no GET to carry it: it has to come over the WebSocket
      await broadcast(target.base, "up-session", null, { type: "delta", text: "mid-upgrade" });
      ws.send("5");
      const mid = await ws.nextMatching((m) => m.startsWith("42"), 5000, "queued event on the WebSocket");
      assert.equal(
        mid,
        `42${JSON.stringify(["session_update", { canvas_id: null, session_id: "up-session", type: "delta", text: "mid-upgrade" }])}`,
      );

      ws.send('42["ping",{"via":"ws"}]');
      assert.equal(await ws.nextMatching((m) => m.startsWith("42"), 5000, "pong over WS"), '42["pong",{"via":"ws"}]');

      for (const req of [() => pollGet(target.base, sid), () => pollPost(target.base, sid, '42["ping",1]')]) {
        const r = await req();
        assert.equal(r.status, 400);
        assert.deepEqual(r.json(), { code: 3, message: "Bad request" });
      }
      // the polling refusal does not hurt the upgraded session
      ws.send('42["ping","after"]');
      assert.equal(await ws.nextMatching((m) => m.startsWith("42"), 5000, "pong after refusals"), '42["pong","after"]');
    } finally {
      ws.terminate();
    }
  });

  it("a second WebSocket for a session already on WebSocket is refused and the first keeps working", async () => {
    const { sid } = await pollSession(target.base);
    const ws = new RawWs(wsUrl(target.base, { sid }));
    let second;
    try {
      await withTimeout(ws.opened, 5000, "probe open");
      ws.send("2probe");
      assert.equal(await ws.next(5000, "3probe"), "3probe");
      ws.send("5");
      // a ping sent after the `5` is answered over the WebSocket only once the upgrade is done; the
      // other cases run at the same time, so their broadcasts may arrive here too and are skipped
      const pong = (m) => m.startsWith('42["pong"');
      ws.send('42["ping","upgraded"]');
      assert.equal(await ws.nextMatching(pong, 5000, "pong after the upgrade"), '42["pong","upgraded"]');
      second = new RawWs(wsUrl(target.base, { sid }));
      const outcome = await withTimeout(
        second.opened.then(
          async () => {
            // accepted at HTTP level: then it must not act as the session's transport
            second.send("2probe");
            const r = await Promise.race([second.closed.then(() => "closed"), second.next(2000, "reply").then((m) => m)]);
            return r;
          },
          (e) => `refused ${e.status ?? e.message}`,
        ),
        5000,
        "second WebSocket outcome",
      );
      assert.ok(outcome === "closed" || outcome.startsWith("refused"), `second WebSocket was served: ${outcome}`);
      ws.send('42["ping","first"]');
      assert.equal(await ws.nextMatching(pong, 5000, "first WS still works"), '42["pong","first"]');
    } finally {
      ws.terminate();
      if (second) second.terminate();
    }
  });

  it("a probe that does not start with 2probe leaves the session on polling", async () => {
    const { sid } = await pollSession(target.base);
    const ws = new RawWs(wsUrl(target.base, { sid }));
    try {
      await withTimeout(ws.opened, 5000, "probe open");
      ws.send('42["ping","bad probe"]');
      await ws.waitClosed(5000, "probe WebSocket closed");
    } finally {
      ws.terminate();
    }
    const post = await pollPost(target.base, sid, '42["ping","still polling"]');
    assert.equal(post.status, 200);
    const res = await pollGet(target.base, sid);
    assert.ok(splitPayload(res.text).includes('42["pong","still polling"]'), res.text);
  });
});
