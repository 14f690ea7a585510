// The server's JSON endpoints, one function each. Failures throw ApiError with the server's detail.

export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly detail: unknown,
  ) {
    super(typeof detail === "string" ? detail : detailMessage(detail) ?? `HTTP ${status}`);
  }
}

function detailMessage(detail: unknown): string | null {
  if (detail && typeof detail === "object" && "message" in detail) {
    const message = (detail as { message: unknown }).message;
    return typeof message === "string" ? message : null;
  }
  return null;
}

async function request<T>(method: string, path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method, headers: {} };
  if (body instanceof FormData) {
    init.body = body;
  } else if (body !== undefined) {
    init.body = JSON.stringify(body);
    (init.headers as Record<string, string>)["Content-Type"] = "application/json";
  }
  const response = await fetch(path, init);
  const text = await response.text();
  let parsed: unknown = null;
  try {
    parsed = text ? JSON.parse(text) : null;
  } catch {
    parsed = text;
  }
  if (!response.ok) {
    const detail = parsed && typeof parsed === "object" && "detail" in parsed ? (parsed as { detail: unknown }).detail : parsed;
    throw new ApiError(response.status, detail);
  }
  return parsed as T;
}

export interface CanvasSummary {
  id: string;
  name: string;
  description?: string | null;
  thumbnail?: string | null;
  created_at?: string;
  updated_at?: string;
}

export interface SessionSummary {
  id: string;
  title: string | null;
  model?: string | null;
  provider?: string | null;
  created_at?: string;
  updated_at?: string;
}

export interface CanvasDocument {
  elements?: unknown[];
  appState?: Record<string, unknown>;
  files?: Record<string, FileRecord>;
  [key: string]: unknown;
}

export interface FileRecord {
  mimeType: string;
  id: string;
  dataURL: string;
  created?: number;
  [key: string]: unknown;
}

export interface CanvasRecord {
  data: CanvasDocument;
  name: string;
  sessions: SessionSummary[];
}

export interface ModelInfo {
  provider: string;
  model: string;
  url: string;
  type: string;
  validation_status?: string;
  validation_error_code?: string;
  validation_message?: string;
}

export interface ToolInfo {
  id: string;
  provider: string;
  type: string;
  display_name: string;
}

export type ChatMessage = Record<string, unknown> & { role: string };

export interface RunSnapshot {
  session_id: string;
  status: string;
  error_code?: string | null;
  error_message?: string | null;
}

export interface UploadedImage {
  file_id: string;
  url: string;
  width: number;
  height: number;
}

export type ProviderConfig = Record<string, unknown> & { url?: string; api_key?: string };

export interface ConfigSaveResult {
  status: string;
  message: string;
  provider?: string;
  model_name?: string;
  validation_status?: string;
  error_code?: string;
}

export const api = {
  listCanvases: () => request<CanvasSummary[]>("GET", "/api/canvas/list"),
  createEmptyCanvas: (canvas_id: string, name: string) =>
    request<{ id: string }>("POST", "/api/canvas/create_empty", { canvas_id, name }),
  getCanvas: (id: string) => request<CanvasRecord | null>("GET", `/api/canvas/${encodeURIComponent(id)}`),
  saveCanvas: (id: string, data: CanvasDocument, thumbnail: string) =>
    request<{ id: string }>("POST", `/api/canvas/${encodeURIComponent(id)}/save`, { data, thumbnail }),
  renameCanvas: (id: string, name: string) =>
    request<{ id: string }>("POST", `/api/canvas/${encodeURIComponent(id)}/rename`, { name }),
  deleteCanvas: (id: string) => request<{ id: string }>("DELETE", `/api/canvas/${encodeURIComponent(id)}/delete`),

  listModels: () => request<ModelInfo[]>("GET", "/api/list_models"),
  listTools: () => request<ToolInfo[]>("GET", "/api/list_tools"),
  getChatSession: (id: string) => request<ChatMessage[]>("GET", `/api/chat_session/${encodeURIComponent(id)}`),
  chat: (body: unknown) => request<{ status: string; session_id: string }>("POST", "/api/chat", body),
  chatStatus: (id: string) => request<RunSnapshot>("GET", `/api/chat_status/${encodeURIComponent(id)}`),
  cancel: (id: string) => request<{ status: string }>("POST", `/api/cancel/${encodeURIComponent(id)}`),
  uploadImage: (file: File) => {
    const form = new FormData();
    form.append("file", file, file.name);
    return request<UploadedImage>("POST", "/api/upload_image", form);
  },

  getConfig: () => request<Record<string, ProviderConfig>>("GET", "/api/config"),
  saveConfig: (config: Record<string, ProviderConfig>) => request<ConfigSaveResult>("POST", "/api/config", config),
  getProxy: () => request<{ proxy: string }>("GET", "/api/settings/proxy"),
  saveProxy: (proxy: string) => request<{ status: string; message: string }>("POST", "/api/settings/proxy", { proxy }),
  getMediaFolder: () =>
    request<{ success: boolean; path: string; is_default: boolean; default_path: string }>(
      "GET",
      "/api/settings/my_assets_dir_path",
    ),
  saveMediaFolder: (path: string) =>
    request<{ success: boolean; path: string; is_default: boolean; default_path: string }>(
      "POST",
      "/api/settings/my_assets_dir_path",
      { path },
    ),
};

const ID_ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

export function randomId(length = 12): string {
  const bytes = crypto.getRandomValues(new Uint8Array(length));
  return Array.from(bytes, (b) => ID_ALPHABET[b % ID_ALPHABET.length]).join("");
}
