import { useCallback, useEffect, useMemo, useReducer, useRef, useState, type ChangeEvent, type FormEvent } from "react";
import { api, ApiError, randomId, type ChatMessage, type ModelInfo, type SessionSummary, type ToolInfo } from "../lib/api";
import { subscribe } from "../lib/realtime";
import { type Attachment, userMessage } from "./message";
import { defaultModel, modelOptions, selectedTools, textModel, toolOptions } from "./pickers";
import { chatReducer, initialChatState, type ChatItem } from "./reducer";

const MODEL_KEY = "vellorin.model";
const TOOLS_OFF_KEY = "vellorin.toolsOff";

interface Props {
  canvasId: string;
  sessions: SessionSummary[];
  onSessionsChanged: () => void;
}

function readToolsOff(): Set<string> {
  try {
    const stored = JSON.parse(localStorage.getItem(TOOLS_OFF_KEY) ?? "[]");
    return new Set(Array.isArray(stored) ? stored.filter((x) => typeof x === "string") : []);
  } catch {
    return new Set();
  }
}

async function fileAsDataURL(url: string): Promise<string> {
  const blob = await (await fetch(url)).blob();
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });
}

export function ChatPanel({ canvasId, sessions, onSessionsChanged }: Props) {
  const [models, setModels] = useState<ModelInfo[] | null>(null);
  const [tools, setTools] = useState<ToolInfo[]>([]);
  const [modelChoice, setModelChoice] = useState("");
  // Tools are on unless the user turned them off, so a newly configured tool is offered at once.
  const [toolsOff, setToolsOff] = useState<Set<string>>(readToolsOff);
  const [sessionId, setSessionId] = useState(() => sessions[0]?.id ?? randomId());
  const [state, dispatch] = useReducer(chatReducer, initialChatState);
  const [text, setText] = useState("");
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const [attachError, setAttachError] = useState<string | null>(null);
  const [uploading, setUploading] = useState(0);
  const history = useRef<ChatMessage[]>([]);
  const sessionRef = useRef(sessionId);
  const runSeq = useRef(state.runSeq);
  const logRef = useRef<HTMLDivElement>(null);
  sessionRef.current = sessionId;
  runSeq.current = state.runSeq;

  const options = useMemo(() => modelOptions(models ?? []), [models]);
  const toolChoices = useMemo(() => toolOptions(tools), [tools]);

  useEffect(() => {
    api.listModels().then(
      (list) => {
        setModels(list);
        setModelChoice(defaultModel(modelOptions(list), localStorage.getItem(MODEL_KEY)));
      },
      () => setModels([]),
    );
    api.listTools().then(setTools, () => setTools([]));
  }, []);

  const askStatus = useCallback(async (id: string, final = false) => {
    const seq = runSeq.current;
    try {
      const snapshot = await api.chatStatus(id);
      if (sessionRef.current === id) dispatch({ type: "status", snapshot, runSeq: seq, final });
    } catch {
      if (sessionRef.current === id) dispatch({ type: "status", snapshot: { session_id: id, status: "unknown" }, runSeq: seq });
    }
  }, []);

  // show: false keeps the log as streamed. A cancelled or failed run stored no answer, and its
  // partial text would vanish if the log were rebuilt from the stored messages.
  const loadHistory = useCallback(async (id: string, show = true) => {
    const seq = runSeq.current;
    try {
      const messages = await api.getChatSession(id);
      // A message sent meanwhile started a run whose items this older answer would wipe.
      if (sessionRef.current !== id || runSeq.current !== seq) return;
      history.current = messages;
      if (show) dispatch({ type: "history", messages });
    } catch {
      // An unreadable history leaves the log as it is; the next run's end reloads it.
    }
  }, []);

  // Opening a session: its stored messages, then whether a run of it is still going (a reload
  // in the middle of a run keeps showing it as running and keeps listening).
  useEffect(() => {
    dispatch({ type: "reset" });
    history.current = [];
    dispatch({ type: "replay_start" });
    void loadHistory(sessionId).then(() => askStatus(sessionId));
  }, [sessionId, loadHistory, askStatus]);

  useEffect(
    () =>
      subscribe(
        (event) => {
          if (event.session_id !== sessionRef.current) return;
          if (event.canvas_id && event.canvas_id !== canvasId) return;
          dispatch({ type: "event", event });
        },
        () => {
          // The replay of recent terminal events follows this confirmation; the run's status
          // answer, asked now, arrives after it and decides how the run stands.
          dispatch({ type: "replay_start" });
          void askStatus(sessionRef.current);
        },
      ),
    [canvasId, askStatus],
  );

  // A run that ended: its stored messages replace the streamed ones, and a new session's title
  // shows in the list.
  const previousStatus = useRef(state.status);
  useEffect(() => {
    const was = previousStatus.current;
    previousStatus.current = state.status;
    if (was === "running" && state.status !== "running") {
      void loadHistory(sessionRef.current, state.status === "done");
      void askStatus(sessionRef.current, true);
      onSessionsChanged();
    }
  }, [state.status, loadHistory, askStatus, onSessionsChanged]);

  useEffect(() => {
    const log = logRef.current;
    if (log) log.scrollTop = log.scrollHeight;
  }, [state.items]);

  const running = state.status === "running";
  const chosenModel = options.find((o) => o.value === modelChoice)?.model;
  // Why the chosen model did not pass its check, in the server's words.
  const chosenProblem = chosenModel && (chosenModel.validation_status ?? "valid") !== "valid" ? chosenModel.validation_message || null : null;

  const send = async (event: FormEvent) => {
    event.preventDefault();
    const body = text.trim();
    if ((!body && !attachments.length) || running || uploading) return;
    const message = userMessage(body, attachments);
    const chosen = options.find((o) => o.value === modelChoice);
    const checked = new Set(toolChoices.filter((t) => !toolsOff.has(t.id)).map((t) => t.id));
    const messages = [...history.current, message];
    dispatch({ type: "sent", message });
    setText("");
    setAttachments([]);
    try {
      await api.chat({
        messages,
        session_id: sessionId,
        canvas_id: canvasId,
        text_model: chosen ? textModel(chosen.model) : {},
        tool_list: selectedTools(toolChoices, checked),
      });
      history.current = messages;
      if (messages.length === 1) onSessionsChanged();
    } catch (e) {
      const detail = e instanceof ApiError ? e.detail : null;
      const code = detail && typeof detail === "object" ? String((detail as { error_code?: unknown }).error_code ?? "") || null : null;
      dispatch({ type: "send_failed", code, text: (e as Error).message });
    }
  };

  const stop = async () => {
    dispatch({ type: "cancel_requested" });
    try {
      const result = await api.cancel(sessionId);
      // Nothing was running any more: the run's end may have been missed, so ask.
      if (result.status !== "cancelled") void askStatus(sessionId);
    } catch {
      void askStatus(sessionId);
    }
  };

  const attach = async (event: ChangeEvent<HTMLInputElement>) => {
    const files = Array.from(event.target.files ?? []);
    event.target.value = "";
    setAttachError(null);
    for (const file of files) {
      setUploading((n) => n + 1);
      try {
        const stored = await api.uploadImage(file);
        const dataURL = await fileAsDataURL(`/api/file/${encodeURIComponent(stored.file_id)}`);
        setAttachments((current) => [...current, { ...stored, dataURL, name: file.name }]);
      } catch (e) {
        setAttachError(`Could not attach ${file.name}: ${(e as Error).message}`);
      } finally {
        setUploading((n) => n - 1);
      }
    }
  };

  const newSession = () => {
    setSessionId(randomId());
  };

  const sessionList = sessions.some((s) => s.id === sessionId) ? sessions : [{ id: sessionId, title: null }, ...sessions];

  return (
    <aside className="chat" aria-label="Chat">
      <div className="chat-controls">
        <div className="field">
          <label htmlFor="model-select">Model</label>
          <select
            id="model-select"
            value={modelChoice}
            onChange={(e) => {
              setModelChoice(e.target.value);
              localStorage.setItem(MODEL_KEY, e.target.value);
            }}
            disabled={!options.length}
            aria-describedby={chosenProblem ? "model-problem" : undefined}
          >
            {!options.length && <option value="">{models === null ? "Loading models…" : "No models configured"}</option>}
            {options.map((o) => (
              <option key={o.value} value={o.value}>
                {o.label}
              </option>
            ))}
          </select>
          {chosenProblem && (
            <p id="model-problem" className="hint">
              {chosenProblem}
            </p>
          )}
        </div>
        <fieldset className="tools">
          <legend>Tools</legend>
          {!toolChoices.length && <p className="hint">No generation tools configured.</p>}
          {toolChoices.map((t) => (
            <label key={t.id} className="check">
              <input
                type="checkbox"
                checked={!toolsOff.has(t.id)}
                onChange={(e) => {
                  const next = new Set(toolsOff);
                  if (e.target.checked) next.delete(t.id);
                  else next.add(t.id);
                  setToolsOff(next);
                  localStorage.setItem(TOOLS_OFF_KEY, JSON.stringify([...next]));
                }}
              />
              {t.label}
            </label>
          ))}
        </fieldset>
        <div className="sessions">
          <h2 id="sessions-heading">Sessions</h2>
          <ul aria-label="Sessions">
            {sessionList.map((s) => (
              <li key={s.id}>
                <button type="button" aria-current={s.id === sessionId || undefined} onClick={() => setSessionId(s.id)}>
                  {s.title || "New chat"}
                </button>
              </li>
            ))}
          </ul>
          <button type="button" onClick={newSession}>
            New session
          </button>
        </div>
      </div>
      <div className="run-line">
        Run: <span data-testid="run-status">{state.status}</span>
        {running && state.progress !== null && (
          <span role="status" aria-label="Tool progress" className="progress">
            {state.progress}
          </span>
        )}
      </div>
      <div role="log" aria-label="Messages" className="messages" ref={logRef} tabIndex={0}>
        {state.items.map((item) => (
          <MessageView key={item.key} item={item} />
        ))}
      </div>
      <form className="composer" onSubmit={send}>
        {attachments.length > 0 && (
          <ul aria-label="Attached images" className="attachments">
            {attachments.map((a) => (
              <li key={a.file_id}>
                <img src={`/api/file/${encodeURIComponent(a.file_id)}`} alt={a.name} />
                <button type="button" onClick={() => setAttachments((current) => current.filter((x) => x.file_id !== a.file_id))}>
                  Remove {a.name}
                </button>
              </li>
            ))}
          </ul>
        )}
        {attachError && (
          <p role="alert" className="error-text">
            {attachError}
          </p>
        )}
        <label htmlFor="message-input" className="visually-hidden">
          Message
        </label>
        <textarea
          id="message-input"
          value={text}
          rows={3}
          placeholder="Describe what to draw or generate…"
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              e.currentTarget.form?.requestSubmit();
            }
          }}
        />
        <div className="composer-actions">
          <label className="attach">
            Attach image
            <input type="file" accept="image/*" multiple onChange={attach} />
          </label>
          <button type="submit" className="primary" disabled={running || uploading > 0}>
            Send
          </button>
          <button type="button" onClick={stop} disabled={!running}>
            Stop
          </button>
        </div>
      </form>
    </aside>
  );
}

function MessageView({ item }: { item: ChatItem }) {
  switch (item.kind) {
    case "user":
      return (
        <div data-message-role="user" className="message user">
          {item.text && <p>{item.text}</p>}
          {item.images.map((src, i) => (
            <img key={i} src={src} alt={`Attached image ${i + 1}`} />
          ))}
        </div>
      );
    case "assistant":
      return (
        <div data-message-role="assistant" className="message assistant">
          {item.text}
        </div>
      );
    case "tool":
      return (
        <div data-message-role="tool" className="message tool">
          <div className="tool-name">Tool: {item.name || item.id}</div>
          {item.args && <pre className="tool-args">{item.args}</pre>}
          {item.result !== null && <div className="tool-result">{item.result}</div>}
        </div>
      );
    case "error":
      return (
        <div data-message-role="error" className="message error" role="alert">
          {item.text}
        </div>
      );
  }
}
