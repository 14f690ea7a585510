// Global set-up of the browser suite: the fake model service, the fake image service and the real
// server binary on loopback, the server serving the client's production build and configured the
// way a user would, through POST /api/config. The tests find the server through VELLORIN_BASE.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { makePng, startFakeGrsai } from "../../fakes/fake_grsai.mjs";
import { startFakeModelService } from "../../fakes/fake_model_service.mjs";
import { freePort, startServer, tempDir } from "../../integration/harness.mjs";
import { answer, FAKE_IMAGE_RGB, FAKE_IMAGE_SIZE, GRSAI_KEY, MODEL, MODEL_KEY } from "./script.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, "../../..");
export const ARTIFACTS = path.resolve(here, "../artifacts");
export const UI_DIR = path.resolve(process.env.UI_DIST_DIR || path.join(ROOT, "react", "dist"));

async function post(base, route, body) {
  const r = await fetch(`${base}${route}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  if (!r.ok) throw new Error(`POST ${route}: HTTP ${r.status} ${await r.text()}`);
  return r.json();
}

export default async function globalSetup() {
  if (!fs.existsSync(path.join(UI_DIR, "index.html"))) {
    throw new Error(`no client build in ${UI_DIR}: run \`npm ci && npm run build\` in react/ (make run does it)`);
  }
  fs.rmSync(ARTIFACTS, { recursive: true, force: true });
  fs.mkdirSync(ARTIFACTS, { recursive: true });

  const stops = [];
  const teardown = async () => {
    for (const stop of stops.reverse()) await stop().catch(() => {});
  };
  try {
    const model = await startFakeModelService({ flavor: "openai", models: [MODEL.model] });
    stops.push(() => model.stop());
    model.onRequest(answer);
    const grsai = await startFakeGrsai({ apiKey: GRSAI_KEY, image: makePng(...FAKE_IMAGE_SIZE, FAKE_IMAGE_RGB) });
    stops.push(() => grsai.stop());

    // Nothing listens there: the model list asks Ollama once and finds it down at once.
    const noOllama = `http://127.0.0.1:${await freePort()}`;
    const dataDir = tempDir("vellorin-browser-");
    stops.push(async () => fs.rmSync(dataDir, { recursive: true, force: true }));
    const srv = await startServer({ uiDir: UI_DIR, userDataDir: dataDir, env: { OLLAMA_HOST: noOllama, GRSAI_DRAW_POLL_INTERVAL_S: "0.05" } });
    stops.push(async () => {
      await srv.stop();
      fs.writeFileSync(path.join(ARTIFACTS, "server.log"), srv.output());
    });

    const config = await (await fetch(`${srv.base}/api/config`)).json();
    const saved = await post(srv.base, "/api/config", {
      ...config,
      ollama: { ...config.ollama, url: noOllama },
      openai: { ...config.openai, url: model.baseUrl, api_key: MODEL_KEY, models: { [MODEL.model]: { type: "text" } } },
      grsai: { ...config.grsai, url: grsai.baseUrl, api_key: GRSAI_KEY },
    });
    if (saved.status !== "success") throw new Error(`the configuration was refused: ${JSON.stringify(saved)}`);

    process.env.VELLORIN_BASE = srv.base;
    process.env.VELLORIN_DATA_DIR = srv.dataDir;
  } catch (e) {
    await teardown();
    throw e;
  }
  return teardown;
}
