import { lazy, Suspense, useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { ChatPanel } from "../chat/ChatPanel";
import { fixEditorLabels } from "../editor/a11y";
import type { EditorHandle } from "../editor/CanvasEditor";
import type { SaveStatus } from "../editor/saver";
import { api, type CanvasRecord } from "../lib/api";
import { Link } from "../lib/Link";
import { subscribe } from "../lib/realtime";

// The editor is most of the client's code: the canvas list loads without it. A canvas starts
// fetching it at once, beside its document, rather than after the document arrived.
export const loadEditor = () => import("../editor/CanvasEditor");
const CanvasEditor = lazy(loadEditor);

export function CanvasScreen({ canvasId }: { canvasId: string }) {
  const [record, setRecord] = useState<CanvasRecord | null | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  const [saveStatus, setSaveStatus] = useState<SaveStatus>("saved");
  const editor = useRef<EditorHandle | null>(null);
  const early = useRef<Record<string, unknown>[]>([]);
  const editorRegion = useRef<HTMLElement>(null);

  useEffect(() => (editorRegion.current ? fixEditorLabels(editorRegion.current) : undefined), [record]);

  useEffect(() => {
    void loadEditor();
    api.getCanvas(canvasId).then(setRecord, (e: Error) => setError(`Could not open the canvas: ${e.message}`));
  }, [canvasId]);

  // Media placed by the server arrive for the canvas, whatever session made them.
  useEffect(
    () =>
      subscribe((event) => {
        if ((event.type !== "image_generated" && event.type !== "video_generated") || event.canvas_id !== canvasId) return;
        if (editor.current) editor.current.addGenerated(event);
        else early.current.push(event);
      }),
    [canvasId],
  );

  const onReady = useCallback((handle: EditorHandle) => {
    editor.current = handle;
    early.current.splice(0).forEach((event) => handle.addGenerated(event));
  }, []);

  const refreshSessions = useCallback(async () => {
    try {
      const fresh = await api.getCanvas(canvasId);
      if (fresh) setRecord((current) => (current ? { ...current, sessions: fresh.sessions } : current));
    } catch {
      // The list stays as it was; the next refresh tries again.
    }
  }, [canvasId]);

  if (error) {
    return (
      <div className="page">
        <p role="alert">{error}</p>
        <Link href="/">All canvases</Link>
      </div>
    );
  }
  if (record === null) {
    return (
      <div className="page">
        <h1>Canvas not found</h1>
        <Link href="/">All canvases</Link>
      </div>
    );
  }
  return (
    <div className="canvas-screen">
      <header className="canvas-header">
        <nav aria-label="Main">
          <Link href="/">All canvases</Link>
          <Link href="/settings">Settings</Link>
        </nav>
        {record && <CanvasTitle canvasId={canvasId} name={record.name} />}
        <span className="save-status" aria-live="polite">
          Saved state: <span data-testid="save-status">{saveStatus}</span>
        </span>
      </header>
      <div className="canvas-body">
        <main className="editor">
        <section className="editor-region" aria-label="Canvas editor" ref={editorRegion}>
          {record ? (
            <Suspense fallback={<p className="loading">Loading the editor…</p>}>
              <CanvasEditor canvasId={canvasId} document={record.data ?? {}} onReady={onReady} onSaveStatus={setSaveStatus} />
            </Suspense>
          ) : (
            <p className="loading">Loading…</p>
          )}
        </section>
        </main>
        {record && <ChatPanel canvasId={canvasId} sessions={record.sessions ?? []} onSessionsChanged={refreshSessions} />}
      </div>
    </div>
  );
}

function CanvasTitle({ canvasId, name }: { canvasId: string; name: string }) {
  const [value, setValue] = useState(name);
  const [saved, setSaved] = useState(name);
  const [error, setError] = useState<string | null>(null);
  const commit = async (event?: FormEvent) => {
    event?.preventDefault();
    const trimmed = value.trim();
    if (!trimmed || trimmed === saved) {
      setValue(saved);
      return;
    }
    try {
      await api.renameCanvas(canvasId, trimmed);
      setSaved(trimmed);
      setValue(trimmed);
      setError(null);
    } catch (e) {
      setError(`Could not rename: ${(e as Error).message}`);
    }
  };
  return (
    <form className="canvas-title" onSubmit={commit}>
      <h1 className="visually-hidden">{saved}</h1>
      <label htmlFor="canvas-title" className="visually-hidden">
        Canvas title
      </label>
      <input id="canvas-title" value={value} onChange={(e) => setValue(e.target.value)} onBlur={() => void commit()} aria-describedby={error ? "title-error" : undefined} />
      {error && (
        <span id="title-error" role="alert" className="error-text">
          {error}
        </span>
      )}
    </form>
  );
}
