import { useCallback, useEffect, useState, type FormEvent } from "react";
import { api, randomId, type CanvasSummary } from "../lib/api";
import { Dialog } from "../lib/Dialog";
import { Link } from "../lib/Link";
import { canvasPath, navigate } from "../lib/router";

type Pending = { kind: "rename" | "delete"; canvas: CanvasSummary } | null;

export function CanvasList() {
  const [canvases, setCanvases] = useState<CanvasSummary[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [pending, setPending] = useState<Pending>(null);
  const [busy, setBusy] = useState(false);

  const reload = useCallback(async () => {
    try {
      setCanvases(await api.listCanvases());
      setError(null);
    } catch (e) {
      setError(`Could not load the canvases: ${(e as Error).message}`);
    }
  }, []);

  useEffect(() => {
    void reload();
  }, [reload]);

  const create = async () => {
    setBusy(true);
    try {
      const id = randomId();
      await api.createEmptyCanvas(id, "Untitled");
      navigate(canvasPath(id));
    } catch (e) {
      setError(`Could not create a canvas: ${(e as Error).message}`);
      setBusy(false);
    }
  };

  return (
    <div className="page">
      <header className="page-header">
        <h1>Canvases</h1>
        <nav aria-label="Main">
          <Link href="/settings">Settings</Link>
        </nav>
      </header>
      <main>
        <button type="button" className="primary" onClick={create} disabled={busy}>
          New canvas
        </button>
        {error && (
          <p role="alert" className="error-text">
            {error}
          </p>
        )}
        {canvases === null ? (
          <p>Loading…</p>
        ) : canvases.length === 0 ? (
          <p>No canvases yet.</p>
        ) : (
          <ul aria-label="Canvas list" className="canvas-grid">
            {canvases.map(({ name, ...rest }) => ({ ...rest, name: name || "Untitled" })).map((canvas) => (
              <li key={canvas.id} className="canvas-card">
                <Link href={canvasPath(canvas.id)} className="canvas-open">
                  {canvas.thumbnail ? <img src={canvas.thumbnail} alt="" loading="lazy" /> : <span className="no-thumb" aria-hidden="true" />}
                  <span className="canvas-name">{canvas.name}</span>
                </Link>
                <div className="card-actions">
                  <button type="button" onClick={() => setPending({ kind: "rename", canvas })}>
                    Rename {canvas.name}
                  </button>
                  <button type="button" className="danger" onClick={() => setPending({ kind: "delete", canvas })}>
                    Delete {canvas.name}
                  </button>
                </div>
              </li>
            ))}
          </ul>
        )}
      </main>
      {pending?.kind === "rename" && (
        <RenameDialog
          canvas={pending.canvas}
          onClose={() => setPending(null)}
          onDone={async () => {
            setPending(null);
            await reload();
          }}
        />
      )}
      {pending?.kind === "delete" && (
        <DeleteDialog
          canvas={pending.canvas}
          onClose={() => setPending(null)}
          onDone={async () => {
            setPending(null);
            await reload();
          }}
        />
      )}
    </div>
  );
}

function RenameDialog({ canvas, onClose, onDone }: { canvas: CanvasSummary; onClose: () => void; onDone: () => void }) {
  const [name, setName] = useState(canvas.name);
  const [error, setError] = useState<string | null>(null);
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const trimmed = name.trim();
    if (!trimmed) {
      setError("A canvas needs a name.");
      return;
    }
    try {
      await api.renameCanvas(canvas.id, trimmed);
      onDone();
    } catch (e) {
      setError(`Could not rename: ${(e as Error).message}`);
    }
  };
  return (
    <Dialog title={`Rename ${canvas.name}`} onClose={onClose}>
      <form onSubmit={submit}>
        <label htmlFor="rename-input">Canvas name</label>
        <input id="rename-input" value={name} onChange={(e) => setName(e.target.value)} autoFocus aria-describedby={error ? "rename-error" : undefined} />
        {error && (
          <p id="rename-error" role="alert" className="error-text">
            {error}
          </p>
        )}
        <div className="dialog-actions">
          <button type="submit" className="primary">
            Save
          </button>
          <button type="button" onClick={onClose}>
            Cancel
          </button>
        </div>
      </form>
    </Dialog>
  );
}

function DeleteDialog({ canvas, onClose, onDone }: { canvas: CanvasSummary; onClose: () => void; onDone: () => void }) {
  const [error, setError] = useState<string | null>(null);
  const confirm = async () => {
    try {
      await api.deleteCanvas(canvas.id);
      onDone();
    } catch (e) {
      setError(`Could not delete: ${(e as Error).message}`);
    }
  };
  return (
    <Dialog title={`Delete ${canvas.name}?`} onClose={onClose}>
      <p>The canvas and its drawing are removed. Its chat sessions and media files stay.</p>
      {error && (
        <p role="alert" className="error-text">
          {error}
        </p>
      )}
      <div className="dialog-actions">
        <button type="button" className="danger" onClick={confirm}>
          Delete
        </button>
        <button type="button" onClick={onClose} autoFocus>
          Cancel
        </button>
      </div>
    </Dialog>
  );
}
