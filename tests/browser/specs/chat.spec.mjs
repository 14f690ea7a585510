// A chat beside a canvas, the way a user has it: the streamed answer, a generated picture landing
// on the canvas, Stop during an answer, an attached picture, a failed run, and a reload in the
// middle of an answer.
import fs from "node:fs";
import path from "node:path";
import { ANSWERS, FAKE_IMAGE_RGB, FAKE_IMAGE_SIZE, IMAGE_TOOL, PROMPTS } from "../support/script.mjs";
import { makePng } from "../support/media.mjs";
import { ROOT } from "../support/stack.mjs";
import {
  api,
  chatPanel,
  countColour,
  createCanvas,
  drawRectangle,
  expect,
  messagesOf,
  openCanvas,
  sendMessage,
  storedCanvas,
  test,
  uniqueName,
  waitReady,
} from "../support/fixtures.mjs";

const assistantText = (panel) => messagesOf(panel, "assistant").last();

// A canvas of its own opened with the test model chosen.
async function freshChat(page, label) {
  const id = await createCanvas(uniqueName(label));
  await openCanvas(page, id);
  return { id, panel: await chatPanel(page) };
}

test("a canvas made from the list gets a message and its answer streamed piece by piece", async ({ page, shot }) => {
  await page.goto("/");
  await expect(page.getByRole("heading", { level: 1, name: "Canvases" })).toBeVisible();
  await shot("list");
  await page.getByRole("button", { name: "New canvas" }).click();
  await expect(page).toHaveURL(/\/canvas\/[^/]+$/);
  await waitReady(page);
  const id = decodeURIComponent(new URL(page.url()).pathname.split("/").pop());
  expect((await api("/api/canvas/list")).map((c) => c.id)).toContain(id);
  await shot("new-canvas");

  const panel = await chatPanel(page);
  const session = await sendMessage(page, panel, PROMPTS.hello);
  await expect(messagesOf(panel, "user").last()).toContainText(PROMPTS.hello);
  // A part of the answer is on screen before the whole of it, while the run shows as running:
  // the deltas are shown as they come.
  await page.waitForFunction(
    () =>
      document.querySelector('[data-testid="run-status"]')?.textContent.trim() === "running" &&
      [...document.querySelectorAll('[data-message-role="assistant"]')].some((e) => e.textContent.includes("Hello") && !e.textContent.includes("model.")),
  );
  await shot("streaming");
  await expect(assistantText(panel)).toContainText(ANSWERS.hello);
  await expect(panel.status).toHaveText("done");
  await shot("answered");

  const stored = await api(`/api/chat_session/${encodeURIComponent(session)}`);
  expect(stored.map((m) => [m.role, m.content])).toEqual([
    ["user", expect.anything()],
    ["assistant", ANSWERS.hello],
  ]);
  expect((await api(`/api/canvas/${encodeURIComponent(id)}`)).sessions.map((s) => s.id)).toContain(session);
});

test("a generated picture appears on the canvas, stays in the stored canvas and survives the next edit", async ({ page, shot }) => {
  const { id, panel } = await freshChat(page, "Fox");
  await panel.tool("GPT Image 1").check();
  await sendMessage(page, panel, PROMPTS.draw);
  // The call shows its tool and the arguments as they streamed.
  await expect(panel.messages).toContainText(IMAGE_TOOL);
  await expect(panel.messages).toContainText("a red fox");
  await expect(assistantText(panel)).toContainText(ANSWERS.draw);
  await expect(panel.status).toHaveText("done");

  const images = (doc) => (doc.elements ?? []).filter((e) => e.type === "image" && !e.isDeleted);
  await expect.poll(async () => images(await storedCanvas(id)).length).toBe(1);
  const [placed] = images(await storedCanvas(id));
  expect((await storedCanvas(id)).files[placed.fileId].dataURL).toMatch(/^\/api\/file\//);

  // Fit the scene to the view (the editor's shortcut, from an empty spot) and find the picture's
  // colour over most of its placed size.
  const editor = page.getByRole("region", { name: "Canvas editor" });
  const box = await editor.boundingBox();
  await editor.click({ position: { x: box.width * 0.6, y: box.height * 0.85 } });
  await page.keyboard.press("Shift+1");
  await expect
    .poll(() => countColour(page, FAKE_IMAGE_RGB), { message: "the picture is drawn" })
    .toBeGreaterThan(FAKE_IMAGE_SIZE[0] * FAKE_IMAGE_SIZE[1] * 0.8);
  await expect(page.getByTestId("save-status")).toHaveText("saved");
  const screenshot = await shot("picture-on-canvas");
  if (process.env.UPDATE_DOCS_SCREENSHOT === "1") fs.copyFileSync(screenshot, path.join(ROOT, "docs", "screenshot.png"));

  // The client's own save after an edit still holds the picture: it was added to the editor's scene.
  await drawRectangle(page, [0.2, 0.8]);
  await expect.poll(async () => (await storedCanvas(id)).elements.filter((e) => e.type === "rectangle").length).toBe(1);
  await expect(page.getByTestId("save-status")).toHaveText("saved");
  const after = await storedCanvas(id);
  expect(images(after)).toEqual([expect.objectContaining({ id: placed.id, fileId: placed.fileId })]);
  expect(after.files[placed.fileId]).toBeTruthy();
  await shot("after-edit");
});

test("Stop ends a slow answer as cancelled, and the next message runs", async ({ page, shot }) => {
  const { panel } = await freshChat(page, "Stop");
  const session = await sendMessage(page, panel, PROMPTS.endless);
  await expect(assistantText(panel)).toContainText("Once upon a time");
  await expect(panel.status).toHaveText("running");
  await expect(panel.stop).toBeEnabled();
  await shot("running");

  await panel.stop.click();
  await expect(panel.status).toHaveText("cancelled");
  expect((await api(`/api/chat_status/${encodeURIComponent(session)}`)).status).toBe("cancelled");
  await expect(async () => {
    if (await panel.stop.count()) expect(await panel.stop.isEnabled()).toBe(false);
  }).toPass();
  await shot("cancelled");

  await sendMessage(page, panel, PROMPTS.hello);
  await expect(assistantText(panel)).toContainText(ANSWERS.hello);
  await expect(panel.status).toHaveText("done");
});

test("an attached picture is uploaded, sent with the message by its stored name, and shown in the log", async ({ page, shot }) => {
  const { panel } = await freshChat(page, "Attach");
  const uploaded = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/upload_image");
  await panel.chat.getByLabel("Attach image").setInputFiles({ name: "swatch.png", mimeType: "image/png", buffer: makePng(40, 30, [10, 200, 220]) });
  const stored = await (await uploaded).json();
  expect([stored.width, stored.height]).toEqual([40, 30]);
  await expect(panel.send).toBeEnabled();

  const session = await sendMessage(page, panel, PROMPTS.hello);
  await expect(assistantText(panel)).toContainText(ANSWERS.hello);
  await expect(panel.status).toHaveText("done");
  await expect(messagesOf(panel, "user").last().getByRole("img")).toHaveCount(1);
  // The stored message names the stored file, so the agents can pass it to a tool.
  const [first] = await api(`/api/chat_session/${encodeURIComponent(session)}`);
  expect(JSON.stringify(first.content)).toContain(stored.file_id);
  await shot("sent-with-picture");
});

test("a failed run shows the user-facing message of its error code and ends as error", async ({ page, shot }) => {
  const { panel } = await freshChat(page, "Refused");
  const session = await sendMessage(page, panel, PROMPTS.refused);
  await expect(messagesOf(panel, "error").last()).toContainText("API 密钥无效，请检查后重试");
  await expect(panel.status).toHaveText("error");
  expect((await api(`/api/chat_status/${encodeURIComponent(session)}`)).error_code).toBe("invalid_api_key");
  await shot("error");
});

test("a reload in the middle of an answer shows the run as running and then finished", async ({ page, shot }) => {
  let { panel } = await freshChat(page, "Reload");
  const session = await sendMessage(page, panel, PROMPTS.slowCount);
  await expect(assistantText(panel)).toContainText("One,");
  await shot("before-reload");

  await page.reload();
  await waitReady(page);
  panel = await chatPanel(page);
  await expect(panel.status).toHaveText("running");
  await shot("after-reload");
  await expect(panel.status).toHaveText("done", { timeout: 30_000 });
  await expect(assistantText(panel)).toContainText(ANSWERS.slowCount);
  expect((await api(`/api/chat_status/${encodeURIComponent(session)}`)).status).toBe("completed");
  await shot("finished");
});
