import type { CanvasDocument, FileRecord } from "../lib/api";

// The editor has no video element: a stored "video" is shown as an embeddable that remembers what
// it was in customData, and turned back into the stored form on save, so both sides keep it.
export const VIDEO_MARK = "vellorinVideo";

type Element = Record<string, unknown> & { id: string; type: string };

// The stored element rides along: the editor keeps only the keys an embeddable has (it drops an
// image-like element's status, scale and crop), and what it does not know must be saved back as
// it came. Keys it edits (position, size, version, deletion) come from the editor.
interface VideoMark {
  original: Element;
}

export function toEditorElement(element: Element, files: Record<string, FileRecord>): Element {
  if (element.type !== "video") {
    return element;
  }
  const fileId = element.fileId;
  const file = typeof fileId === "string" ? files[fileId] : undefined;
  const { customData, ...original } = element;
  const rest: Element = { ...element, type: "embeddable" };
  delete rest.fileId;
  return {
    ...rest,
    link: file?.dataURL ?? null,
    customData: { ...((customData as Record<string, unknown> | undefined) ?? {}), [VIDEO_MARK]: { original } satisfies VideoMark },
  };
}

export function toStoredElement(element: Element): Element {
  const customData = element.customData as Record<string, unknown> | undefined;
  const mark = customData?.[VIDEO_MARK] as VideoMark | undefined;
  if (element.type !== "embeddable" || !mark?.original) {
    return element;
  }
  const { [VIDEO_MARK]: _dropped, ...otherData } = customData!;
  const { customData: _editorData, link: _playerLink, ...edited } = element;
  const stored: Element = { ...mark.original, ...edited, type: "video", fileId: mark.original.fileId, link: mark.original.link ?? null };
  if (Object.keys(otherData).length) {
    stored.customData = otherData;
  }
  return stored;
}

// Only these parts of the editor's state describe the drawing; the rest (selection, open menus,
// collaborators) is per-session and would make every save differ.
const STORED_APP_STATE = ["viewBackgroundColor", "gridSize", "gridStep", "gridModeEnabled", "scrollX", "scrollY", "zoom", "theme"];

export interface EditorScene {
  elements: Element[];
  appState: Record<string, unknown>;
  files: Record<string, FileRecord>;
}

function isElement(value: unknown): value is Element {
  return !!value && typeof value === "object" && typeof (value as Element).id === "string" && typeof (value as Element).type === "string";
}

// Server files keep their "/api/file/..." address: the editor loads images from any same-origin
// URL, so nothing is fetched up front and a canvas with many images shows at once.
export function toEditorScene(doc: CanvasDocument | null | undefined): EditorScene {
  const files = { ...((doc?.files as Record<string, FileRecord> | undefined) ?? {}) };
  const elements = (Array.isArray(doc?.elements) ? doc!.elements : []).filter(isElement).map((e) => toEditorElement(e, files));
  const appState: Record<string, unknown> = {};
  const stored = (doc?.appState ?? {}) as Record<string, unknown>;
  for (const key of STORED_APP_STATE) {
    if (key in stored) appState[key] = stored[key];
  }
  return { elements, appState, files };
}

export function toStoredDocument(
  elements: readonly Element[],
  appState: Record<string, unknown>,
  editorFiles: Record<string, FileRecord>,
  serverFiles: Record<string, FileRecord>,
): CanvasDocument {
  const files: Record<string, FileRecord> = {};
  const stored = elements.map(toStoredElement);
  const referenced = new Set(stored.map((e) => e.fileId).filter((id): id is string => typeof id === "string"));
  // Records the editor does not keep (videos) come from what the server gave; a record the editor
  // holds for a server file keeps the server's address, never a data URL made from it.
  for (const [id, record] of Object.entries(serverFiles)) {
    if (referenced.has(id)) files[id] = record;
  }
  for (const [id, record] of Object.entries(editorFiles)) {
    if (!referenced.has(id) || files[id]) continue;
    files[id] = pickFileRecord(record);
  }
  const state: Record<string, unknown> = {};
  for (const key of STORED_APP_STATE) {
    if (appState[key] !== undefined) state[key] = appState[key];
  }
  return { elements: stored, appState: state, files };
}

function pickFileRecord(record: FileRecord): FileRecord {
  const { mimeType, id, dataURL, created } = record;
  return created === undefined ? { mimeType, id, dataURL } : { mimeType, id, dataURL, created };
}

// Pictures pasted or dropped into the editor arrive as data URLs. Kept in the document, each would
// weigh its size again in every save, so they are stored as media files and saved by address.
// Only formats the server re-encodes are sent; others (SVG) stay inline.
const UPLOADABLE: Readonly<Record<string, string>> = {
  "image/png": "png",
  "image/jpeg": "jpg",
  "image/webp": "webp",
  "image/gif": "gif",
};

const STORED_TYPES: Readonly<Record<string, string>> = {
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  webp: "image/webp",
  gif: "image/gif",
  bmp: "image/bmp",
  tiff: "image/tiff",
};

export interface PendingUpload {
  id: string;
  fileName: string;
  record: FileRecord;
}

export function picturesToUpload(doc: CanvasDocument): PendingUpload[] {
  return Object.entries(doc.files ?? {}).flatMap(([id, record]) => {
    const ext = UPLOADABLE[record.mimeType];
    if (!ext || typeof record.dataURL !== "string" || !record.dataURL.startsWith("data:")) return [];
    return [{ id, fileName: `${id}.${ext}`, record }];
  });
}

// The record of an uploaded picture: the server may have converted it (a large one becomes JPEG),
// so its type follows the stored name.
export function uploadedRecord(pending: PendingUpload, storedName: string): FileRecord {
  const ext = storedName.slice(storedName.lastIndexOf(".") + 1).toLowerCase();
  const record: FileRecord = {
    mimeType: STORED_TYPES[ext] ?? pending.record.mimeType,
    id: pending.id,
    dataURL: `/api/file/${storedName}`,
  };
  if (pending.record.created !== undefined) record.created = pending.record.created;
  return record;
}
