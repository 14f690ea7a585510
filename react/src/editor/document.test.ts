import { describe, expect, it } from "vitest";
import type { CanvasDocument } from "../lib/api";
import { picturesToUpload, toEditorScene, toStoredDocument, uploadedRecord, VIDEO_MARK } from "./document";
import { generatedMedia } from "./insert";

const image = { type: "image", id: "im_1", fileId: "im_1", x: 0, y: 0, width: 10, height: 10, link: null };
const video = { type: "video", id: "vi_1", x: 30, y: 0, width: 10, height: 10, fileId: "vi_1", link: null, status: "saved", scale: [1, 1] };
const rect = { type: "rectangle", id: "r1", x: 0, y: 50, width: 5, height: 5 };
const files = {
  im_1: { mimeType: "image/png", id: "im_1", dataURL: "/api/file/abc.png", created: 1 },
  vi_1: { mimeType: "video/mp4", id: "vi_1", dataURL: "/api/file/vi_x.mp4", created: 2 },
};
const stored: CanvasDocument = { elements: [image, video, rect], appState: { viewBackgroundColor: "#fafafa", selectedElementIds: { r1: true } }, files };

describe("canvas document", () => {
  it("round-trips a stored canvas through the editor's form unchanged", () => {
    const scene = toEditorScene(stored);
    const shown = scene.elements.find((e) => e.id === "vi_1")!;
    expect(shown.type).toBe("embeddable");
    expect(shown.link).toBe("/api/file/vi_x.mp4");
    expect(shown.customData).toHaveProperty(VIDEO_MARK);
    expect(scene.appState).toEqual({ viewBackgroundColor: "#fafafa" });

    // The editor keeps only image files and may hold a data URL of a server file after drawing it.
    const editorFiles = { im_1: { ...files.im_1, dataURL: "data:image/png;base64,AAAA" } };
    // The editor drops keys an embeddable does not have.
    const edited = scene.elements.map((e) => {
      if (e.type !== "embeddable") return e;
      const { status: _s, scale: _c, ...kept } = e;
      return kept as typeof e;
    });
    const back = toStoredDocument(edited, { ...scene.appState, collaborators: new Map() }, editorFiles, files);
    expect(back).toEqual({ elements: [image, video, rect], appState: { viewBackgroundColor: "#fafafa" }, files });
    expect(Object.keys(back.elements![1] as object)).toEqual(Object.keys(video));

    // A moved video is saved at its new place.
    const moved = edited.map((e) => (e.type === "embeddable" ? { ...e, x: 99 } : e));
    expect(toStoredDocument(moved, {}, editorFiles, files).elements![1]).toEqual({ ...video, x: 99 });
  });

  it("keeps a new picture's file and drops the records of deleted pictures", () => {
    const pasted = { type: "image", id: "im_2", fileId: "f2" };
    const editorFiles = { f2: { mimeType: "image/png", id: "f2", dataURL: "data:image/png;base64,BBBB", created: 3, version: 2 } };
    const back = toStoredDocument([rect, pasted], {}, editorFiles, files);
    expect(back.files).toEqual({ f2: { mimeType: "image/png", id: "f2", dataURL: "data:image/png;base64,BBBB", created: 3 } });
  });

  it("opens an empty or partial document", () => {
    for (const doc of [null, {}, { elements: "nope" }, { elements: [null, 3, { id: "x" }] }] as CanvasDocument[]) {
      expect(toEditorScene(doc)).toEqual({ elements: [], appState: {}, files: {} });
    }
  });
});

describe("generatedMedia", () => {
  const imageEvent = { type: "image_generated", element: image, file: files.im_1, image_url: "/api/file/abc.png" };
  const videoEvent = { type: "video_generated", element: video, file: files.vi_1, video_url: "/api/file/vi_x.mp4" };

  it("adds generated pictures and videos once", () => {
    expect(generatedMedia(imageEvent, new Set())).toEqual({ element: image, file: files.im_1 });
    const shown = generatedMedia(videoEvent, new Set())!;
    expect(shown.element).toMatchObject({ type: "embeddable", id: "vi_1", link: "/api/file/vi_x.mp4" });
    expect(shown.file).toEqual(files.vi_1);
    // already on the canvas: loaded with the document, or the event was replayed
    expect(generatedMedia(imageEvent, new Set(["im_1"]))).toBeNull();
  });

  it("ignores other events and malformed payloads", () => {
    const bad = [
      { type: "delta", text: "x" },
      { type: "image_generated", file: files.im_1 },
      { type: "image_generated", element: image },
      { type: "image_generated", element: { id: 3 }, file: files.im_1 },
      { type: "video_generated", element: video, file: { id: "vi_1" } },
    ];
    for (const event of bad) expect(generatedMedia(event, new Set())).toBeNull();
  });
});

describe("pictures pasted into the editor", () => {
  it("are uploaded once, raster formats only, and saved by their stored name's type", () => {
    const doc: CanvasDocument = {
      files: {
        server: files.im_1,
        png: { mimeType: "image/png", id: "png", dataURL: "data:image/png;base64,AA", created: 5 },
        big: { mimeType: "image/webp", id: "big", dataURL: "data:image/webp;base64,BB" },
        svg: { mimeType: "image/svg+xml", id: "svg", dataURL: "data:image/svg+xml;base64,CC" },
      },
    };
    const pending = picturesToUpload(doc);
    expect(pending.map((p) => p.fileName)).toEqual(["png.png", "big.webp"]);
    expect(uploadedRecord(pending[0], "im_abc.png")).toEqual({ mimeType: "image/png", id: "png", dataURL: "/api/file/im_abc.png", created: 5 });
    // too large for the upload limit: the server stored it as JPEG
    expect(uploadedRecord(pending[1], "im_def.jpg")).toEqual({ mimeType: "image/jpeg", id: "big", dataURL: "/api/file/im_def.jpg" });
  });
});
