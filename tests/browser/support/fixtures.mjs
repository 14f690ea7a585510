// What the specs share: the server's address, its JSON endpoints, numbered screenshots of each
// step, and the ways into a canvas and its chat panel, all by role and accessible name.
import fs from "node:fs";
import path from "node:path";
import { test as base, expect } from "@playwright/test";
import { ARTIFACTS } from "./stack.mjs";
import { MODEL } from "./script.mjs";

export { expect };

export const BASE = () => process.env.VELLORIN_BASE;

export async function api(route, { method = "GET", body } = {}) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const r = await fetch(`${BASE()}${route}`, init);
  const text = await r.text();
  if (!r.ok) throw new Error(`${method} ${route}: HTTP ${r.status} ${text}`);
  return JSON.parse(text);
}

let seq = 0;
export const uniqueName = (label) => `${label} ${process.pid}-${++seq}`;

// A canvas made through the API, for the tests whose subject is not the list screen.
export async function createCanvas(name, data) {
  const canvas_id = `cv-${process.pid}-${++seq}`;
  await api("/api/canvas/create_empty", { method: "POST", body: { canvas_id, name } });
  if (data) await api(`/api/canvas/${canvas_id}/save`, { method: "POST", body: { data, thumbnail: "" } });
  return canvas_id;
}
export const storedCanvas = async (id) => (await api(`/api/canvas/${encodeURIComponent(id)}`)).data;
export const canvasPath = (id) => `/canvas/${encodeURIComponent(id)}`;

export const test = base.extend({
  baseURL: async ({}, use) => use(BASE()),
  // shot("name") keeps a numbered screenshot of the current step under artifacts/steps/<test>/.
  shot: async ({ page }, use, info) => {
    const dir = path.join(ARTIFACTS, "steps", info.titlePath.slice(1).join(" - ").replace(/[^\w.-]+/g, "_"));
    let n = 0;
    await use(async (name) => {
      const file = path.join(dir, `${String(++n).padStart(2, "0")}-${name}.png`);
      await page.screenshot({ path: file });
      return file;
    });
  },
});

// Opens a canvas screen and waits until its document is in the editor.
export async function openCanvas(page, id) {
  await page.goto(canvasPath(id));
  await waitReady(page);
}
export async function waitReady(page) {
  await expect(page.getByRole("region", { name: "Canvas editor" })).toBeVisible();
  await page.waitForFunction(() => window.__vellorinReady === true);
}

// The chat panel's controls, and the test model chosen in its picker.
export async function chatPanel(page) {
  const chat = page.getByRole("complementary", { name: "Chat" }).or(page.getByRole("region", { name: "Chat" }));
  await expect(chat).toBeVisible();
  const model = chat.getByRole("combobox", { name: "Model" });
  const option = model.getByRole("option", { name: new RegExp(`^${MODEL.provider}: ${MODEL.model}`) });
  await expect(option).toHaveCount(1);
  await model.selectOption({ label: (await option.textContent()).trim() });
  return {
    chat,
    messages: chat.getByRole("log", { name: "Messages" }),
    input: chat.getByRole("textbox", { name: "Message" }),
    send: chat.getByRole("button", { name: "Send", exact: true }),
    stop: chat.getByRole("button", { name: "Stop", exact: true }),
    status: chat.getByTestId("run-status"),
    tool: (name) => chat.getByRole("group", { name: "Tools" }).getByRole("checkbox", { name }),
  };
}

// Sends one message and answers the session id the client posted it under.
export async function sendMessage(page, panel, text) {
  await panel.input.fill(text);
  const posted = page.waitForRequest((r) => r.method() === "POST" && new URL(r.url()).pathname === "/api/chat");
  await panel.send.click();
  const body = (await posted).postDataJSON();
  expect(body.messages.at(-1).role).toBe("user");
  return body.session_id;
}

export const messagesOf = (panel, role) => panel.messages.locator(`[data-message-role="${role}"]`);

// Runs in the page: the pixels of one colour on its drawn canvases (the editor draws its scene on
// canvases, so this is how a test sees a picture). Plain, so it can be handed to the page as text.
export function pixelsOf({ rgb: [r, g, b], tol = 6 }) {
  let n = 0;
  for (const c of document.querySelectorAll("canvas")) {
    if (!c.width || !c.height) continue;
    const ctx = c.getContext("2d");
    if (!ctx) continue;
    const px = ctx.getImageData(0, 0, c.width, c.height).data;
    for (let i = 0; i < px.length; i += 4) {
      if (Math.abs(px[i] - r) <= tol && Math.abs(px[i + 1] - g) <= tol && Math.abs(px[i + 2] - b) <= tol && px[i + 3] > 200) n++;
    }
  }
  return n;
}
export const countColour = (page, rgb) => page.evaluate(pixelsOf, { rgb });

// Draws a rectangle on the editor by keyboard shortcut and a mouse drag, inside the editor's area
// at the given fractions of its size.
export async function drawRectangle(page, [fx, fy] = [0.5, 0.5]) {
  const box = await page.getByRole("region", { name: "Canvas editor" }).boundingBox();
  const x = box.x + box.width * fx;
  const y = box.y + box.height * fy;
  await page.mouse.click(x, y);
  await page.keyboard.press("r");
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + 60, y + 40, { steps: 5 });
  await page.mouse.move(x + 120, y + 80, { steps: 5 });
  await page.mouse.up();
  await page.keyboard.press("Escape");
}
