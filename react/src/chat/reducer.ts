import type { ChatMessage, RunSnapshot } from "../lib/api";
import { userFacingError } from "./errors";

export type RunStatus = "idle" | "running" | "done" | "cancelled" | "error";

export type ChatItem =
  | { kind: "user"; key: string; text: string; images: string[] }
  | { kind: "assistant"; key: string; text: string }
  | { kind: "tool"; key: string; id: string; name: string; args: string; result: string | null }
  | { kind: "error"; key: string; text: string; code: string | null };

export interface ChatState {
  items: ChatItem[];
  status: RunStatus;
  progress: string | null;
  // The open assistant item that deltas extend; a tool call or the run's end closes it.
  openAssistant: string | null;
  cancelRequested: boolean;
  failedInRun: boolean;
  // From a (re)connection until the run's status has been asked: replayed terminal events may
  // belong to an earlier run of the session, so the status answer decides instead of them.
  replaying: boolean;
  runSeq: number;
  nextKey: number;
}

export type SessionEvent = Record<string, unknown> & { type: string };

export type ChatAction =
  | { type: "reset" }
  | { type: "history"; messages: ChatMessage[] }
  | { type: "sent"; message: ChatMessage }
  | { type: "send_failed"; code: string | null; text: string }
  | { type: "cancel_requested" }
  | { type: "replay_start" }
  | { type: "status"; snapshot: RunSnapshot; runSeq: number; final?: boolean }
  | { type: "event"; event: SessionEvent };

export const initialChatState: ChatState = {
  items: [],
  status: "idle",
  progress: null,
  openAssistant: null,
  cancelRequested: false,
  failedInRun: false,
  replaying: false,
  runSeq: 0,
  nextKey: 1,
};

const HIDDEN_MARKER = "<hide_in_user_ui>";
const INPUT_IMAGES_BLOCK = /<input_images[\s\S]*?<\/input_images>/gi;

function str(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export function contentText(content: unknown): string {
  if (typeof content === "string") {
    return content;
  }
  if (Array.isArray(content)) {
    return content
      .filter((part) => part && typeof part === "object" && (part as { type?: unknown }).type === "text")
      .map((part) => str((part as { text?: unknown }).text))
      .join("\n");
  }
  return "";
}

function contentImages(content: unknown): string[] {
  if (!Array.isArray(content)) {
    return [];
  }
  const urls: string[] = [];
  for (const part of content) {
    if (!part || typeof part !== "object") continue;
    const p = part as Record<string, unknown>;
    if (p.type === "image_ref") {
      const fileId = str((p.image_ref as Record<string, unknown> | undefined)?.file_id);
      if (fileId) urls.push(`/api/file/${encodeURIComponent(fileId)}`);
    } else if (p.type === "image_url") {
      const url = str((p.image_url as Record<string, unknown> | undefined)?.url);
      if (url) urls.push(url);
    }
  }
  return urls;
}

function userItem(key: string, message: ChatMessage): ChatItem {
  const text = contentText(message.content).replace(INPUT_IMAGES_BLOCK, "").trim();
  return { kind: "user", key, text, images: contentImages(message.content) };
}

// The stored history (OpenAI chat form) as the items the log shows.
export function itemsFromHistory(messages: ChatMessage[], firstKey: number): { items: ChatItem[]; nextKey: number } {
  const items: ChatItem[] = [];
  let key = firstKey;
  const tools = new Map<string, Extract<ChatItem, { kind: "tool" }>>();
  for (const message of messages) {
    if (message.role === "user") {
      items.push(userItem(`k${key++}`, message));
    } else if (message.role === "assistant") {
      const text = contentText(message.content);
      if (text.trim()) {
        items.push({ kind: "assistant", key: `k${key++}`, text });
      }
      const calls = Array.isArray(message.tool_calls) ? message.tool_calls : [];
      for (const call of calls) {
        const c = call as Record<string, unknown>;
        const fn = (c.function ?? {}) as Record<string, unknown>;
        const item = { kind: "tool" as const, key: `k${key++}`, id: str(c.id), name: str(fn.name), args: str(fn.arguments), result: null };
        tools.set(item.id, item);
        items.push(item);
      }
    } else if (message.role === "tool") {
      const text = contentText(message.content);
      const item = tools.get(str(message.tool_call_id));
      if (item && !text.startsWith(HIDDEN_MARKER)) {
        item.result = text;
      }
    }
  }
  return { items, nextKey: key };
}

function updateTool(items: ChatItem[], id: string, change: (item: Extract<ChatItem, { kind: "tool" }>) => ChatItem): ChatItem[] | null {
  const index = items.findIndex((item) => item.kind === "tool" && item.id === id);
  if (index < 0) return null;
  const next = items.slice();
  next[index] = change(items[index] as Extract<ChatItem, { kind: "tool" }>);
  return next;
}

function finish(state: ChatState, status: RunStatus): ChatState {
  return { ...state, status, progress: null, openAssistant: null, cancelRequested: false, failedInRun: false };
}

function applyEvent(state: ChatState, event: SessionEvent): ChatState {
  switch (event.type) {
    case "delta": {
      const text = str(event.text);
      if (!text) return state;
      const open = state.openAssistant;
      const last = state.items[state.items.length - 1];
      if (open && last && last.kind === "assistant" && last.key === open) {
        return { ...state, items: [...state.items.slice(0, -1), { ...last, text: last.text + text }] };
      }
      const key = `k${state.nextKey}`;
      return { ...state, items: [...state.items, { kind: "assistant", key, text }], openAssistant: key, nextKey: state.nextKey + 1 };
    }
    case "tool_call": {
      const id = str(event.id);
      if (state.items.some((item) => item.kind === "tool" && item.id === id)) {
        return { ...state, openAssistant: null };
      }
      const item: ChatItem = { kind: "tool", key: `k${state.nextKey}`, id, name: str(event.name), args: "", result: null };
      return { ...state, items: [...state.items, item], openAssistant: null, nextKey: state.nextKey + 1 };
    }
    case "tool_call_arguments": {
      const id = str(event.id);
      const text = str(event.text);
      const items = updateTool(state.items, id, (item) => ({ ...item, args: item.args + text }));
      if (items) return { ...state, items, openAssistant: null };
      // Calls that need confirmation announce no tool_call; their arguments still stream.
      const item: ChatItem = { kind: "tool", key: `k${state.nextKey}`, id, name: "", args: text, result: null };
      return { ...state, items: [...state.items, item], openAssistant: null, nextKey: state.nextKey + 1 };
    }
    case "tool_call_result": {
      const message = (event.message ?? {}) as ChatMessage;
      const text = contentText(message.content);
      if (text.startsWith(HIDDEN_MARKER)) return state;
      const items = updateTool(state.items, str(event.id), (item) => ({ ...item, result: text }));
      return items ? { ...state, items, openAssistant: null } : state;
    }
    case "tool_call_progress":
      return { ...state, progress: str(event.update) };
    case "video_generation_started":
      return { ...state, progress: str(event.message) };
    case "error": {
      if (state.replaying || state.status !== "running") return state;
      const code = typeof event.error_code === "string" ? event.error_code : null;
      const item: ChatItem = { kind: "error", key: `k${state.nextKey}`, text: userFacingError(code, str(event.error)), code };
      return { ...state, items: [...state.items, item], openAssistant: null, failedInRun: true, nextKey: state.nextKey + 1 };
    }
    case "done": {
      if (state.replaying || state.status !== "running") return state;
      return finish(state, state.cancelRequested ? "cancelled" : state.failedInRun ? "error" : "done");
    }
    default:
      return state;
  }
}

const ACTIVE_RUN = new Set(["accepted", "running", "streaming"]);

function applySnapshot(state: ChatState, snapshot: RunSnapshot): ChatState {
  const settled = { ...state, replaying: false };
  if (ACTIVE_RUN.has(snapshot.status)) {
    return { ...settled, status: "running" };
  }
  if (snapshot.status === "completed") {
    return state.status === "running" ? finish(settled, "done") : settled;
  }
  if (snapshot.status === "cancelled") {
    return state.status === "running" ? finish(settled, "cancelled") : settled;
  }
  if (snapshot.status === "failed" || snapshot.status === "timed_out") {
    if (state.status !== "running") return settled;
    // The run ended while this client was away: its error event was never applied.
    const text = userFacingError(snapshot.error_code, snapshot.error_message);
    const known = state.items.some((item) => item.kind === "error" && item.text === text);
    const items: ChatItem[] = known
      ? state.items
      : [...state.items, { kind: "error", key: `k${state.nextKey}`, text, code: snapshot.error_code ?? null }];
    return finish({ ...settled, items, nextKey: state.nextKey + 1 }, "error");
  }
  return settled;
}

// After a run's "done": the tracker's outcome names how the run ended. An error event does not
// always end a run (a failed video generation is reported and the agents go on), so a run that
// completed is done even when it reported an error on the way.
const FINAL_STATUS: Readonly<Record<string, RunStatus>> = { completed: "done", cancelled: "cancelled", failed: "error", timed_out: "error" };

function applyFinal(state: ChatState, snapshot: RunSnapshot): ChatState {
  const status = FINAL_STATUS[snapshot.status];
  if (!status || state.status === "running" || state.status === "idle") return state;
  return { ...state, status };
}

export function chatReducer(state: ChatState, action: ChatAction): ChatState {
  switch (action.type) {
    case "reset":
      return { ...initialChatState, runSeq: state.runSeq, nextKey: state.nextKey };
    case "history": {
      const { items, nextKey } = itemsFromHistory(action.messages, state.nextKey);
      // Keep errors of this visit: the stored history has none.
      const errors = state.items.filter((item) => item.kind === "error");
      return { ...state, items: [...items, ...errors], nextKey, openAssistant: null };
    }
    case "sent": {
      const key = `k${state.nextKey}`;
      return {
        ...state,
        items: [...state.items, userItem(key, action.message)],
        status: "running",
        progress: null,
        openAssistant: null,
        cancelRequested: false,
        failedInRun: false,
        runSeq: state.runSeq + 1,
        nextKey: state.nextKey + 1,
      };
    }
    case "send_failed": {
      const item: ChatItem = { kind: "error", key: `k${state.nextKey}`, text: userFacingError(action.code, action.text), code: action.code };
      return { ...finish(state, "error"), items: [...state.items, item], nextKey: state.nextKey + 1 };
    }
    case "cancel_requested":
      return state.status === "running" ? { ...state, cancelRequested: true } : state;
    case "replay_start":
      return { ...state, replaying: true };
    case "status":
      if (action.runSeq !== state.runSeq) return { ...state, replaying: false };
      return action.final ? applyFinal(state, action.snapshot) : applySnapshot(state, action.snapshot);
    case "event":
      return applyEvent(state, action.event);
  }
}
