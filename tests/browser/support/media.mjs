// Pictures stored through the server's own upload, and canvas documents that show them.
import { makePng } from "../../fakes/fake_grsai.mjs";
import { BASE } from "./fixtures.mjs";

export async function uploadPng(png, name = "picture.png") {
  const form = new FormData();
  form.append("file", new Blob([png], { type: "image/png" }), name);
  const r = await fetch(`${BASE()}/api/upload_image`, { method: "POST", body: form });
  if (!r.ok) throw new Error(`upload: HTTP ${r.status} ${await r.text()}`);
  return r.json(); // file_id is the stored name, extension included
}

// An image element and its file record in the editor's document format, pointing at a stored file.
export function imageEntry(storedName, { x, y, width, height }) {
  const id = `im_${storedName.replace(/\.[^.]+$/, "").slice(3)}`;
  const element = {
    type: "image",
    id,
    x,
    y,
    width,
    height,
    angle: 0,
    strokeColor: "transparent",
    backgroundColor: "transparent",
    fillStyle: "solid",
    strokeWidth: 1,
    strokeStyle: "solid",
    roughness: 1,
    opacity: 100,
    groupIds: [],
    frameId: null,
    roundness: null,
    seed: 1,
    version: 1,
    versionNonce: 1,
    isDeleted: false,
    boundElements: null,
    updated: 1700000000000,
    link: null,
    locked: false,
    status: "saved",
    fileId: id,
    scale: [1, 1],
    crop: null,
  };
  const file = { mimeType: "image/png", id, dataURL: `/api/file/${storedName}`, created: 1700000000000 };
  return { element, file };
}

export { makePng };
