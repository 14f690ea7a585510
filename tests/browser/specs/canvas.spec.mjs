// A canvas edited in the client, saved, closed and opened again holds exactly what was saved.
import { api, createCanvas, drawRectangle, expect, storedCanvas, test, uniqueName, waitReady } from "../support/fixtures.mjs";
import { imageEntry, makePng, uploadPng } from "../support/media.mjs";

const live = (doc) => doc.elements.filter((e) => !e.isDeleted);

async function openFromList(page, name) {
  await page.goto("/");
  await page.getByRole("list", { name: "Canvas list" }).getByRole("link", { name, exact: true }).click();
  await waitReady(page);
}

// Waits until the client stored `count` rectangles and says so.
async function savedWithRectangles(page, id, count) {
  await expect.poll(async () => live(await storedCanvas(id)).filter((e) => e.type === "rectangle").length).toBe(count);
  await expect(page.getByTestId("save-status")).toHaveText("saved");
  return storedCanvas(id);
}

test("a saved canvas reopens identical: every element and file as stored", async ({ page, shot }) => {
  const stored = await uploadPng(makePng(64, 64, [30, 120, 220]));
  const { element, file } = imageEntry(stored.file_id, { x: 40, y: 40, width: 64, height: 64 });
  const name = uniqueName("Round trip");
  const id = await createCanvas(name, { elements: [element], files: { [file.id]: file }, appState: {} });

  await openFromList(page, name);
  await drawRectangle(page, [0.55, 0.5]);
  const first = await savedWithRectangles(page, id, 1);
  // The client's save keeps the picture it was given.
  expect(live(first).map((e) => e.type).sort()).toEqual(["image", "rectangle"]);
  expect(first.files[file.id]).toMatchObject({ id: file.id, mimeType: "image/png" });
  await shot("saved");

  await page.getByRole("link", { name: "All canvases" }).click();
  await expect(page.getByRole("heading", { level: 1, name: "Canvases" })).toBeVisible();
  await openFromList(page, name);
  await shot("reopened");
  // One more edit makes the client save what it loaded: all of it must come back unchanged.
  await drawRectangle(page, [0.3, 0.7]);
  const second = await savedWithRectangles(page, id, 2);
  const before = new Set(first.elements.map((e) => e.id));
  expect(second.elements.filter((e) => before.has(e.id))).toEqual(first.elements);
  expect(second.elements.filter((e) => !before.has(e.id)).map((e) => e.type)).toEqual(["rectangle"]);
  expect(second.files).toEqual(first.files);
  await shot("edited-again");
});

test("a canvas is renamed and deleted from the list", async ({ page, shot }) => {
  const name = uniqueName("Listed");
  const id = await createCanvas(name);
  await page.goto("/");
  const list = page.getByRole("list", { name: "Canvas list" });
  await list.getByRole("button", { name: `Rename ${name}` }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("textbox", { name: "Canvas name" }).fill(`${name} renamed`);
  await dialog.getByRole("button", { name: "Save" }).click();
  await expect(list.getByRole("link", { name: `${name} renamed`, exact: true })).toBeVisible();
  expect((await api(`/api/canvas/${id}`)).name).toBe(`${name} renamed`);
  await shot("renamed");

  await list.getByRole("button", { name: `Delete ${name} renamed` }).click();
  await page.getByRole("dialog").getByRole("button", { name: "Delete" }).click();
  await expect(list.getByRole("link", { name: `${name} renamed`, exact: true })).toHaveCount(0);
  expect(await api(`/api/canvas/${id}`)).toBeNull();
  await shot("deleted");
});
