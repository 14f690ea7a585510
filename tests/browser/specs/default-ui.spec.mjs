// Without UI_DIST_DIR the server serves the client from react/dist beside its build folder, which
// is where `make run` and `make test` build both.
import fs from "node:fs";
import path from "node:path";
import { BIN, startServer, tempDir } from "../../integration/harness.mjs";
import { expect, test } from "../support/fixtures.mjs";

test("the server finds the client's build in its default folder", async ({ page, shot }) => {
  const binary = fs.realpathSync(BIN);
  const uiDir = path.resolve(path.dirname(binary), "..", "react", "dist");
  test.skip(!fs.existsSync(path.join(uiDir, "index.html")), `no client build at ${uiDir}`);
  // The folder given is dropped with the variable: the server is started without UI_DIST_DIR.
  const dataDir = tempDir("vellorin-browser-");
  const srv = await startServer({ uiDir, userDataDir: dataDir, env: { UI_DIST_DIR: undefined } });
  try {
    const health = await (await fetch(`${srv.base}/api/health`)).json();
    expect(health.uiDistDir).toBe(uiDir);
    expect(await (await fetch(`${srv.base}/`)).text()).toBe(fs.readFileSync(path.join(uiDir, "index.html"), "utf8"));
    await page.goto(`${srv.base}/settings`);
    await expect(page.getByRole("heading", { level: 1, name: "Settings" })).toBeVisible();
    await shot("settings-from-default-folder");
  } finally {
    await srv.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
});
