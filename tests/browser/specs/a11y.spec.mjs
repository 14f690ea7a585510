// Every screen passes an automated accessibility check with no serious finding, and the list screen
// and the chat panel work from the keyboard alone.
import AxeBuilder from "@axe-core/playwright";
import { ANSWERS, PROMPTS } from "../support/script.mjs";
import { api, chatPanel, createCanvas, expect, messagesOf, openCanvas, test, uniqueName } from "../support/fixtures.mjs";

const SCREENS = [
  { name: "canvas list", open: (page) => page.goto("/"), ready: (page) => page.getByRole("heading", { level: 1, name: "Canvases" }) },
  { name: "canvas", open: async (page) => openCanvas(page, await createCanvas(uniqueName("Axe"))), ready: (page) => page.getByRole("log", { name: "Messages" }) },
  { name: "settings", open: (page) => page.goto("/settings"), ready: (page) => page.getByRole("button", { name: "Save providers" }) },
];

for (const screen of SCREENS) {
  test(`the ${screen.name} screen has no serious accessibility finding`, async ({ page, shot }, info) => {
    await screen.open(page);
    await expect(screen.ready(page)).toBeVisible();
    await shot(screen.name.replace(/ /g, "-"));
    const { violations } = await new AxeBuilder({ page }).analyze();
    const summary = violations.map((v) => `${v.impact} ${v.id}: ${v.help} (${v.nodes.length}: ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(" | ")})`);
    if (summary.length) console.log(`axe on the ${screen.name} screen:\n  ${summary.join("\n  ")}`);
    await info.attach("axe-violations.json", { body: JSON.stringify(violations, null, 2), contentType: "application/json" });
    expect(summary.filter((s) => /^(serious|critical) /.test(s))).toEqual([]);
  });
}

// Marks every visible, enabled control inside `scope` (a CSS-free root: the whole page or the
// element of a role) and answers their count; focus order is then read back by mark.
async function markControls(root) {
  return root.evaluate((el) => {
    const selector = 'a[href], button, input, select, textarea, [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';
    const all = [...el.querySelectorAll(selector)].filter(
      (c) => !c.disabled && c.getClientRects().length > 0 && getComputedStyle(c).visibility !== "hidden" && c.tabIndex >= 0,
    );
    all.forEach((c, i) => (c.dataset.kbd = String(i)));
    return all.map((c) => c.getAttribute("aria-label") || c.textContent.trim() || c.getAttribute("name") || c.type || c.tagName);
  });
}

// Presses Tab until every marked control had the focus (or `max` presses); answers the ones missed.
async function tabThrough(page, labels, max) {
  const seen = new Set();
  for (let i = 0; i < max && seen.size < labels.length; i++) {
    await page.keyboard.press("Tab");
    const mark = await page.evaluate(() => document.activeElement?.dataset?.kbd ?? null);
    if (mark !== null) seen.add(Number(mark));
  }
  return labels.filter((_, i) => !seen.has(i));
}

// Presses Tab until `locator` has the focus.
async function tabTo(page, locator, max = 400) {
  const handle = await locator.elementHandle();
  for (let i = 0; i < max; i++) {
    if (await page.evaluate((el) => document.activeElement === el, handle)) return;
    await page.keyboard.press("Tab");
  }
  throw new Error(`Tab never reached ${locator}`);
}

test("the canvas list works from the keyboard: every control is reached, Enter and Space act", async ({ page, shot }) => {
  const name = uniqueName("Keys");
  const id = await createCanvas(name);
  await page.goto("/");
  const list = page.getByRole("list", { name: "Canvas list" });
  await expect(list.getByRole("link", { name, exact: true })).toBeVisible();
  const labels = await markControls(page.locator("body"));
  expect(await tabThrough(page, labels, labels.length * 2 + 10)).toEqual([]);

  // Space opens the rename dialog; typing and Enter on Save renames.
  await tabTo(page, list.getByRole("button", { name: `Rename ${name}` }));
  await page.keyboard.press("Space");
  const dialog = page.getByRole("dialog");
  const field = dialog.getByRole("textbox", { name: "Canvas name" });
  await tabTo(page, field);
  await page.keyboard.press("ControlOrMeta+a");
  await page.keyboard.type(`${name} by keys`);
  await tabTo(page, dialog.getByRole("button", { name: "Save" }));
  await shot("rename-dialog");
  await page.keyboard.press("Enter");
  await expect(list.getByRole("link", { name: `${name} by keys`, exact: true })).toBeVisible();
  expect((await api(`/api/canvas/${id}`)).name).toBe(`${name} by keys`);

  // Enter on the canvas's link opens it.
  await tabTo(page, list.getByRole("link", { name: `${name} by keys`, exact: true }));
  await page.keyboard.press("Enter");
  await expect(page).toHaveURL(new RegExp(`/canvas/${id}$`));
});

test("the chat panel works from the keyboard: every control is reached, a message is sent with Enter", async ({ page, shot }) => {
  await openCanvas(page, await createCanvas(uniqueName("Keys chat")));
  const panel = await chatPanel(page);
  const labels = await markControls(panel.chat);
  expect(labels.length).toBeGreaterThan(3);
  await page.locator("body").focus();
  expect(await tabThrough(page, labels, 400)).toEqual([]);

  // Space toggles a tool.
  const tool = panel.tool("GPT Image 1");
  const wasChecked = await tool.isChecked();
  await tabTo(page, tool);
  await page.keyboard.press("Space");
  await expect(tool).toBeChecked({ checked: !wasChecked });

  await tabTo(page, panel.input);
  await page.keyboard.type(PROMPTS.hello);
  await tabTo(page, panel.send);
  await page.keyboard.press("Enter");
  await expect(messagesOf(panel, "assistant").last()).toContainText(ANSWERS.hello);
  await expect(panel.status).toHaveText("done");
  await shot("sent-by-keyboard");
});
