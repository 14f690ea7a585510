// Measurement, never asserted: a cold load of a canvas holding 200 stored pictures, from navigation
// until the editor has the document and the pictures are drawn.
import { canvasPath, createCanvas, expect, pixelsOf, test, uniqueName } from "../support/fixtures.mjs";
import { imageEntry, makePng, uploadPng } from "../support/media.mjs";

const COUNT = 200;
const COLS = 20;
const SIZE = 40;
const GAP = 6;
const RGB = [30, 150, 90];
const RUNS = 3;

// One load in a fresh context: nothing cached, no service worker, as after a start of the
// application. Answers its times in ms since navigation.
async function coldLoad(browser, id, info, run) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  try {
    const page = await context.newPage();
    let fileAnswers = 0;
    page.on("response", (r) => new URL(r.url()).pathname.startsWith("/api/file/") && fileAnswers++);
    await page.addInitScript(`window.__pixelsOf = ${pixelsOf}`);
    await page.goto(canvasPath(id));

    // Each frame counts the pictures' colour on the drawn canvases; the canvas "shows" at the
    // frame after which the count no longer changes while the document is loaded.
    const timing = await page.evaluate(
      (rgb) =>
        new Promise((resolve) => {
          let last = -1;
          let changedAt = 0;
          let readyAt = null;
          let still = 0;
          const frame = () => {
            const now = performance.now();
            if (readyAt === null && window.__vellorinReady === true) readyAt = now;
            const n = readyAt === null ? 0 : window.__pixelsOf({ rgb });
            if (n !== last) {
              last = n;
              changedAt = now;
              still = 0;
            } else if (n > 0 && ++still >= 60) {
              return resolve({ readyMs: readyAt, drawnMs: changedAt, pixels: n });
            }
            if (now > 60_000) return resolve({ readyMs: readyAt, drawnMs: null, pixels: n });
            requestAnimationFrame(frame);
          };
          requestAnimationFrame(frame);
        }),
      RGB,
    );
    // Where the time went: the page, the scripts, the document, the pictures' downloads.
    const parts = await page.evaluate(() => {
      const [n] = performance.getEntriesByType("navigation");
      const res = performance.getEntriesByType("resource");
      const lastEnd = (test) => Math.max(0, ...res.filter((r) => test(new URL(r.name).pathname)).map((r) => r.responseEnd));
      return {
        domContentLoadedMs: n.domContentLoadedEventEnd,
        scriptsMs: lastEnd((p) => p.endsWith(".js")),
        documentMs: lastEnd((p) => /^\/api\/canvas\/[^/]+$/.test(p)),
        lastPictureMs: lastEnd((p) => p.startsWith("/api/file/")),
      };
    });
    await page.screenshot({ path: info.outputPath(`two-hundred-pictures-${run}.png`) });
    return { fileAnswers, ...parts, ...timing };
  } finally {
    await context.close();
  }
}

test("cold load of a canvas with 200 pictures (measured)", async ({ browser }, info) => {
  test.setTimeout(120_000);
  const pictures = [];
  for (let i = 0; i < COUNT; i++) {
    // Distinct files of one colour: each is its own download, all are found by the same colour.
    pictures.push(await uploadPng(makePng(256 + (i % 7), 256, RGB), `load-${i}.png`));
  }
  // A grid around the scene's origin, which the editor shows in the middle: all of it in view.
  const step = SIZE + GAP;
  const [left, top] = [(-COLS * step) / 2, (-(COUNT / COLS) * step) / 2];
  const entries = pictures.map((p, i) =>
    imageEntry(p.file_id, { x: left + (i % COLS) * step, y: top + Math.floor(i / COLS) * step, width: SIZE, height: SIZE }),
  );
  const id = await createCanvas(uniqueName("Two hundred"), {
    elements: entries.map((e) => e.element),
    files: Object.fromEntries(entries.map((e) => [e.file.id, e.file])),
    appState: {},
  });

  const loads = [];
  for (let run = 1; run <= RUNS; run++) loads.push(await coldLoad(browser, id, info, run));
  const median = (key) => loads.map((l) => l[key]).sort((a, b) => a - b)[Math.floor(RUNS / 2)];
  const report = {
    server: process.env.VELLORIN_BIN ?? "build-asan/vellorin-server",
    pictures: COUNT,
    medianReadyMs: median("readyMs"),
    medianDrawnMs: median("drawnMs"),
    loads,
  };
  console.log(`cold load of a canvas with ${COUNT} pictures, median of ${RUNS}: document in the editor ${report.medianReadyMs.toFixed(0)} ms, ` +
    `pictures drawn ${report.medianDrawnMs.toFixed(0)} ms\n${loads.map((l) => `  ${JSON.stringify(l)}`).join("\n")}`);
  await info.attach("load-timing.json", { body: JSON.stringify(report, null, 2), contentType: "application/json" });
  // Only that the measurement means something: the document loaded and every picture was fetched and drawn.
  for (const l of loads) expect([l.readyMs !== null, l.fileAnswers, l.pixels > 0]).toEqual([true, COUNT, true]);
});
