// The provider configuration and the settings across restarts of the real binary: what a save
// answers as stored loads back the same, what would not load back is refused before anything is
// written, and files that cannot be read are never silently lost.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { startServer, tempDir } from "./harness.mjs";

const post = (base, route, body) =>
  fetch(`${base}${route}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: typeof body === "string" ? body : JSON.stringify(body),
  });

// An OpenAI-compatible service that knows one model and answers every test call.
function startModelFake() {
  const server = http.createServer((req, res) => {
    res.setHeader("Content-Type", "application/json");
    if (req.url.endsWith("/models")) return res.end(JSON.stringify({ data: [{ id: "gpt-fake" }] }));
    res.end(JSON.stringify({ choices: [{ message: { role: "assistant", content: "p" } }] }));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

describe("configuration across restarts", () => {
  let fake;
  let fakeUrl;
  before(async () => {
    fake = await startModelFake();
    fakeUrl = `http://127.0.0.1:${fake.address().port}/v1`;
  });
  after(() => fake.close());

  test("a saved configuration reads back the same after a restart; refused shapes change nothing", async () => {
    const dataDir = tempDir("vellorin-config-");
    let srv = await startServer({ userDataDir: dataDir });
    const file = path.join(dataDir, "config.toml");
    try {
      const config = await (await fetch(`${srv.base}/api/config`)).json();
      config.openai = {
        url: fakeUrl,
        api_key: "sk-durable-key-0123456789",
        is_custom: true,
        models: { "gpt-fake": { type: "text", is_custom: true } },
      };
      config.qwen.api_key = "sk-qwen-key-9876543210";
      config.qwen.url = fakeUrl;
      config.qwen.models["gpt-fake"] = { type: "text", is_custom: true };
      const saved = await post(srv.base, "/api/config", config);
      assert.deepEqual(await saved.json(), { status: "success", message: "配置保存成功" });
      const stored = fs.readFileSync(file, "utf8");

      await srv.stop();
      srv = await startServer({ userDataDir: dataDir });
      assert.deepEqual(await (await fetch(`${srv.base}/api/config`)).json(), config);

      const text = JSON.stringify(config);
      const refused = [
        ["a plain value at the top", JSON.stringify({ ...config, version: 2 }), 400, /"version" is not a provider section/],
        ["a provider section that is a list", JSON.stringify({ ...config, openai: [1] }), 400, /"openai" is not a provider section/],
        ["an integer beyond 64 bits", text.replace('"max_tokens":8192', '"max_tokens":18446744073709551615'), 400, /does not fit in 64 bits/],
        ["nesting beyond the bounds", text.replace('"max_tokens":8192', `"max_tokens":${"[".repeat(300)}${"]".repeat(300)}`), 422, /deeper than 128 levels/],
      ];
      for (const [shape, body, status, reason] of refused) {
        const r = await post(srv.base, "/api/config", body);
        assert.equal(r.status, status, shape);
        const { detail } = await r.json();
        assert.match(status === 422 ? detail[0].msg : detail, reason, shape);
        assert.equal(fs.readFileSync(file, "utf8"), stored, `${shape}: config.toml changed`);
        assert.deepEqual(await (await fetch(`${srv.base}/api/config`)).json(), config, `${shape}: memory changed`);
      }

      await srv.stop();
      srv = await startServer({ userDataDir: dataDir });
      assert.deepEqual(await (await fetch(`${srv.base}/api/config`)).json(), config);
      assert.ok(!srv.output().includes("sk-durable-key"), "a key reached the log");
    } finally {
      await srv.stop();
    }
  });

  test("a config.toml with bad sections keeps the good ones at start", async () => {
    const dataDir = tempDir("vellorin-config-");
    const written = [
      "version = 2",
      "",
      "[openai]",
      `url = "${fakeUrl}"`,
      'api_key = "sk-kept-key-0123456789"',
      "",
      "[openai.models.gpt-fake]",
      'type = "text"',
      "",
      "[broken]",
      "max_tokens = 18446744073709551615",
      "",
      "[qwen]",
      'url = "https://example.invalid/v1"',
      'api_key = "sk-qwen-kept-0123456789"',
      "",
    ].join("\n");
    fs.writeFileSync(path.join(dataDir, "config.toml"), written);
    const srv = await startServer({ userDataDir: dataDir });
    try {
      const config = await (await fetch(`${srv.base}/api/config`)).json();
      assert.equal(config.openai.api_key, "sk-kept-key-0123456789");
      assert.deepEqual(config.openai.models, { "gpt-fake": { type: "text", is_custom: true } });
      assert.equal(config.qwen.api_key, "sk-qwen-kept-0123456789");
      assert.ok(!("broken" in config) && !("version" in config));
      assert.ok(config.grsai, "defaults missing from the file are still there");
      assert.match(srv.output(), /Error loading config: .*broken/);
      assert.equal(fs.readFileSync(path.join(dataDir, "config.toml"), "utf8"), written, "the file is left for the user");
      assert.ok(!srv.output().includes("sk-kept-key"), "a key reached the log");
    } finally {
      await srv.stop();
    }
  });
});

describe("settings recovery", () => {
  test("an update over an unreadable settings.json keeps it as a timestamped backup", async () => {
    const dataDir = tempDir("vellorin-settings-");
    const broken = '{"my_assets_dir_path": "/media/pictures", "enabled_knowledge_data": [{"id": "k1"';
    const file = path.join(dataDir, "settings.json");
    fs.writeFileSync(file, broken);
    const srv = await startServer({ userDataDir: dataDir });
    try {
      const r = await post(srv.base, "/api/settings/proxy", { proxy: "no_proxy" });
      assert.equal((await r.json()).status, "success");
      assert.equal(JSON.parse(fs.readFileSync(file, "utf8")).proxy, "no_proxy");
      const backups = fs.readdirSync(dataDir).filter((n) => /^settings\.json\.unreadable-\d{8}T\d{6}Z/.test(n));
      assert.equal(backups.length, 1, fs.readdirSync(dataDir).join(", "));
      assert.equal(fs.readFileSync(path.join(dataDir, backups[0]), "utf8"), broken);
      assert.ok(srv.output().includes(path.join(dataDir, backups[0])), "the log names the backup");
      // A readable file is not backed up again.
      assert.equal((await (await post(srv.base, "/api/settings/proxy", { proxy: "system" })).json()).status, "success");
      assert.equal(fs.readdirSync(dataDir).filter((n) => n.includes(".unreadable-")).length, 1);
    } finally {
      await srv.stop();
    }
  });

  test("a partial update over a readable settings.json keeps every key, and a restart reads them all", async () => {
    const dataDir = tempDir("vellorin-settings-");
    const file = path.join(dataDir, "settings.json");
    const original = {
      proxy: "system",
      enabled_knowledge: ["k1"],
      enabled_knowledge_data: [{ id: "k1", name: "笔记", content: "long text ".repeat(50) }],
      my_assets_dir_path: path.join(dataDir, "media"),
      content_update: { channel: "beta", extra: { nested: [1, { deep: [2] }] } },
      client_key: { a: [[["x"]]] },
    };
    fs.writeFileSync(file, JSON.stringify(original));
    fs.writeFileSync(path.join(dataDir, ".settings.json.tmp-12345"), "left by a write that was interrupted");
    let srv = await startServer({ userDataDir: dataDir });
    try {
      assert.ok(!fs.existsSync(path.join(dataDir, ".settings.json.tmp-12345")), "stale temporary still there");
      assert.equal((await (await post(srv.base, "/api/settings/proxy", { proxy: "no_proxy" })).json()).status, "success");
      await srv.stop();
      srv = await startServer({ userDataDir: dataDir });
      const back = await (await fetch(`${srv.base}/api/settings`)).json();
      const want = { ...original, proxy: "no_proxy" };
      want.content_update = { manifest_url: "", channel: "beta", allowed_hosts: [], require_signature: false, public_key_pem: "", extra: original.content_update.extra };
      assert.deepEqual(back, want);
      assert.equal(fs.readdirSync(dataDir).filter((n) => n.includes(".unreadable-")).length, 0);
    } finally {
      await srv.stop();
    }
  });
});
