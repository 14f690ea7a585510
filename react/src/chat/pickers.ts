import type { ModelInfo, ToolInfo } from "../lib/api";

export interface ModelOption {
  value: string;
  label: string;
  model: ModelInfo;
}

function validationMarker(model: ModelInfo): string {
  const status = model.validation_status ?? "valid";
  if (status === "valid") return "";
  if (status === "unverified") return " (unverified)";
  switch (model.validation_error_code) {
    case "invalid_api_key":
      return " (invalid key)";
    case "model_not_found":
      return " (model not found)";
    default:
      return " (invalid)";
  }
}

export function modelKey(model: Pick<ModelInfo, "provider" | "model">): string {
  return JSON.stringify([model.provider, model.model]);
}

export function modelOptions(models: readonly ModelInfo[]): ModelOption[] {
  const seen = new Set<string>();
  const options: ModelOption[] = [];
  for (const model of models) {
    const value = modelKey(model);
    if (seen.has(value)) continue;
    seen.add(value);
    options.push({ value, label: `${model.provider}: ${model.model}${validationMarker(model)}`, model });
  }
  return options;
}

// The remembered choice while it is still offered, else the first model that passed validation.
export function defaultModel(options: readonly ModelOption[], remembered: string | null): string {
  if (remembered && options.some((o) => o.value === remembered)) return remembered;
  const valid = options.find((o) => (o.model.validation_status ?? "valid") === "valid");
  return (valid ?? options[0])?.value ?? "";
}

// What the server wants as text_model: the record without the listing's validation fields.
export function textModel(model: ModelInfo): Pick<ModelInfo, "provider" | "model" | "url" | "type"> {
  return { provider: model.provider, model: model.model, url: model.url, type: model.type || "text" };
}

export interface ToolOption {
  id: string;
  label: string;
  tool: ToolInfo;
}

export function toolOptions(tools: readonly ToolInfo[]): ToolOption[] {
  const seen = new Set<string>();
  return tools.flatMap((tool) => {
    if (!tool.id || seen.has(tool.id)) return [];
    seen.add(tool.id);
    return [{ id: tool.id, label: (tool.display_name ?? "").trim() || tool.id, tool }];
  });
}

export function selectedTools(options: readonly ToolOption[], checked: ReadonlySet<string>): ToolInfo[] {
  return options
    .filter((o) => checked.has(o.id))
    .map(({ tool }) => ({ id: tool.id, provider: tool.provider, type: tool.type, display_name: tool.display_name ?? "" }));
}
