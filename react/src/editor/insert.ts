import type { FileRecord } from "../lib/api";
import { toEditorElement } from "./document";

type Element = Record<string, unknown> & { id: string; type: string };

export interface GeneratedMedia {
  element: Element;
  file: FileRecord;
}

// The element and file that an image_generated or video_generated event adds to the scene, or
// null when the scene has it already (a replay, or a document loaded after the placement).
export function generatedMedia(event: Record<string, unknown>, sceneIds: ReadonlySet<string>): GeneratedMedia | null {
  if (event.type !== "image_generated" && event.type !== "video_generated") return null;
  const element = event.element as Element | undefined;
  const file = event.file as FileRecord | undefined;
  if (!element || typeof element.id !== "string" || typeof element.type !== "string") return null;
  if (!file || typeof file.id !== "string" || typeof file.dataURL !== "string") return null;
  if (sceneIds.has(element.id)) return null;
  return { element: toEditorElement(element, { [file.id]: file }), file };
}
