import { useCallback, useEffect, useMemo, useRef } from "react";
import {
  CaptureUpdateAction,
  Excalidraw,
  exportToBlob,
  getSceneVersion,
  restoreElements,
} from "@excalidraw/excalidraw";
import type { AppState, BinaryFileData, BinaryFiles, ExcalidrawImperativeAPI } from "@excalidraw/excalidraw/types";
import type { ExcalidrawElement, NonDeletedExcalidrawElement } from "@excalidraw/excalidraw/element/types";
import "@excalidraw/excalidraw/index.css";
import { api, type CanvasDocument, type FileRecord } from "../lib/api";
import { picturesToUpload, toEditorScene, toStoredDocument, uploadedRecord, VIDEO_MARK } from "./document";
import { generatedMedia } from "./insert";
import { DebouncedSaver, type SaveStatus } from "./saver";

export interface EditorHandle {
  addGenerated(event: Record<string, unknown>): void;
}

interface Props {
  canvasId: string;
  document: CanvasDocument;
  onReady: (handle: EditorHandle) => void;
  onSaveStatus: (status: SaveStatus) => void;
}

const SAVE_DELAY_MS = 1000;
const THUMBNAIL_SIZE = 320;

type AnyElement = Record<string, unknown> & { id: string; type: string };

interface Scene {
  elements: readonly ExcalidrawElement[];
  appState: AppState;
  files: BinaryFiles;
}

function blobToDataURL(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });
}

// What decides whether there is something to save: element edits bump versions, new pictures add
// files; scrolling, zooming and selecting change neither.
function sceneSignature(elements: readonly ExcalidrawElement[], files: Record<string, unknown>, background: unknown): string {
  return `${getSceneVersion(elements)}|${Object.keys(files).length}|${String(background)}`;
}

export default function CanvasEditor({ canvasId, document: stored, onReady, onSaveStatus }: Props) {
  const apiRef = useRef<ExcalidrawImperativeAPI | null>(null);
  const serverFiles = useRef<Record<string, FileRecord>>({ ...(stored.files ?? {}) });
  const signature = useRef<string | null>(null);
  const lastThumbnail = useRef("");
  // The scene as the editor last reported it. Saves read this, not the editor: a save may run
  // after the editor unmounted (leaving the canvas flushes the last edits), and an unmounted
  // editor reports an empty scene, which must never be saved over the drawing.
  const latest = useRef<Scene | null>(null);

  // The document is read once; later changes come from the editor itself.
  const initialData = useMemo(() => {
    const scene = toEditorScene(stored);
    return {
      elements: restoreElements(scene.elements as unknown as ExcalidrawElement[], null),
      appState: scene.appState,
      files: scene.files as unknown as Record<string, BinaryFileData>,
      scrollToContent: !("scrollX" in scene.appState),
    };
  }, []);

  const currentDocument = useCallback((): CanvasDocument | null => {
    const scene = latest.current;
    if (!scene) return null;
    // Saved in the form the editor restores on opening (a new element's null boundElements
    // becomes []), so a canvas saved, reopened and saved again stays identical.
    const elements = restoreElements(scene.elements, null);
    return toStoredDocument(
      elements as unknown as AnyElement[],
      scene.appState as unknown as Record<string, unknown>,
      scene.files as unknown as Record<string, FileRecord>,
      serverFiles.current,
    );
  }, []);

  const makeThumbnail = useCallback(async (): Promise<string> => {
    const scene = latest.current;
    if (!scene) return "";
    const elements = scene.elements.filter(
      (e) => !e.isDeleted && !(e.type === "embeddable" && e.customData?.[VIDEO_MARK]),
    ) as NonDeletedExcalidrawElement[];
    if (!elements.length) return "";
    try {
      const blob = await exportToBlob({
        elements,
        appState: { ...scene.appState, exportBackground: true },
        files: scene.files,
        mimeType: "image/jpeg",
        quality: 0.8,
        maxWidthOrHeight: THUMBNAIL_SIZE,
      });
      return await blobToDataURL(blob);
    } catch {
      // A picture that cannot be drawn must not block saving the drawing itself.
      return lastThumbnail.current;
    }
  }, []);

  // Stores pasted pictures as media files; true when a record changed. A failed upload keeps the
  // picture inline, so the drawing is saved either way.
  const uploadPictures = useCallback(async (doc: CanvasDocument): Promise<boolean> => {
    let changed = false;
    for (const item of picturesToUpload(doc)) {
      try {
        const blob = await (await fetch(item.record.dataURL)).blob();
        const stored = await api.uploadImage(new File([blob], item.fileName, { type: item.record.mimeType }));
        serverFiles.current[item.id] = uploadedRecord(item, stored.file_id);
        changed = true;
      } catch {
        // retried at the next save
      }
    }
    return changed;
  }, []);

  const unsaved = useRef(false);
  const saver = useMemo(
    () =>
      new DebouncedSaver({
        delayMs: SAVE_DELAY_MS,
        onStatus: (status) => {
          unsaved.current = status !== "saved";
          onSaveStatus(status);
        },
        save: async () => {
          let doc = currentDocument();
          if (!doc) return;
          if (await uploadPictures(doc)) doc = currentDocument()!;
          const thumbnail = await makeThumbnail();
          lastThumbnail.current = thumbnail;
          await api.saveCanvas(canvasId, doc, thumbnail);
        },
      }),
    [canvasId, currentDocument, makeThumbnail, onSaveStatus, uploadPictures],
  );

  useEffect(() => {
    // A page being closed cannot wait for the debounce: its last edits go out in a request that
    // outlives the page, with the thumbnail of the previous save.
    const onPageHide = () => {
      const doc = unsaved.current ? currentDocument() : null;
      if (!doc) return;
      fetch(`/api/canvas/${encodeURIComponent(canvasId)}/save`, {
        method: "POST",
        keepalive: true,
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ data: doc, thumbnail: lastThumbnail.current }),
      }).catch(() => undefined);
    };
    window.addEventListener("pagehide", onPageHide);
    return () => {
      window.removeEventListener("pagehide", onPageHide);
      // Leaving the canvas inside the app: save what is left.
      void saver.flush();
    };
  }, [saver, canvasId, currentDocument]);

  const addGenerated = useCallback((event: Record<string, unknown>) => {
    const editor = apiRef.current;
    if (!editor) return;
    const scene = editor.getSceneElementsIncludingDeleted();
    const media = generatedMedia(event, new Set(scene.map((e) => e.id)));
    if (!media) return;
    serverFiles.current[media.file.id] = media.file;
    editor.addFiles([media.file as unknown as BinaryFileData]);
    const [element] = restoreElements([media.element as unknown as ExcalidrawElement], null);
    editor.updateScene({ elements: [...scene, element], captureUpdate: CaptureUpdateAction.NEVER });
  }, []);

  const onChange = useCallback(
    (elements: readonly ExcalidrawElement[], appState: AppState, files: BinaryFiles) => {
      latest.current = { elements, appState, files };
      // The editor reports while it still sets up; the scene it holds once done is the baseline.
      if (appState.isLoading) return;
      const next = sceneSignature(elements, files, appState.viewBackgroundColor);
      if (signature.current === null) {
        signature.current = next;
        window.__vellorinReady = true;
        return;
      }
      if (next !== signature.current) {
        signature.current = next;
        saver.changed();
      }
    },
    [saver],
  );

  useEffect(() => {
    onSaveStatus("saved");
    return () => {
      window.__vellorinReady = false;
    };
  }, [onSaveStatus]);

  const setApi = useCallback(
    (editor: ExcalidrawImperativeAPI) => {
      apiRef.current = editor;
      onReady({ addGenerated });
    },
    [addGenerated, onReady],
  );

  return (
    <Excalidraw
      excalidrawAPI={setApi}
      initialData={initialData}
      onChange={onChange}
      langCode="en"
      validateEmbeddable={(link) => link.startsWith("/api/file/") || undefined}
      renderEmbeddable={(element) => {
        const link = element.link;
        if (!element.customData?.[VIDEO_MARK] || !link) return null;
        return <video src={link} controls preload="metadata" style={{ width: "100%", height: "100%" }} aria-label="Generated video" />;
      }}
      UIOptions={{ canvasActions: { loadScene: false, export: false, saveToActiveFile: false } }}
    />
  );
}
