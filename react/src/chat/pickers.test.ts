import { describe, expect, it } from "vitest";
import type { ModelInfo } from "../lib/api";
import { userMessage } from "./message";
import { defaultModel, modelOptions, selectedTools, textModel, toolOptions } from "./pickers";

const m = (provider: string, model: string, extra: Partial<ModelInfo> = {}): ModelInfo => ({ provider, model, url: "http://x/v1", type: "text", ...extra });

describe("model picker", () => {
  it("labels each model with its validation state", () => {
    const options = modelOptions([
      m("ollama", "llama3", { validation_status: "valid" }),
      m("openai", "gpt-a", { validation_status: "invalid", validation_error_code: "invalid_api_key" }),
      m("openai", "gpt-b", { validation_status: "invalid", validation_error_code: "model_not_found" }),
      m("openai", "gpt-c", { validation_status: "invalid", validation_error_code: "provider_unreachable" }),
      m("openai", "gpt-d", { validation_status: "unverified" }),
      m("openai", "gpt-a", { validation_status: "valid" }),
    ]);
    expect(options.map((o) => o.label)).toEqual([
      "ollama: llama3",
      "openai: gpt-a (invalid key)",
      "openai: gpt-b (model not found)",
      "openai: gpt-c (invalid)",
      "openai: gpt-d (unverified)",
    ]);
  });

  it("keeps the remembered model while offered, else picks the first valid one", () => {
    const options = modelOptions([m("openai", "bad", { validation_status: "invalid" }), m("openai", "good"), m("x", "y")]);
    expect(defaultModel(options, options[2].value)).toBe(options[2].value);
    expect(defaultModel(options, '["gone","model"]')).toBe(options[1].value);
    expect(defaultModel(modelOptions([m("a", "b", { validation_status: "invalid" })]), null)).toBe('["a","b"]');
    expect(defaultModel([], null)).toBe("");
  });

  it("sends the model without the listing's validation fields", () => {
    expect(textModel(m("openai", "gpt", { validation_status: "invalid", validation_message: "no" }))).toEqual({
      provider: "openai",
      model: "gpt",
      url: "http://x/v1",
      type: "text",
    });
  });
});

describe("tool picker", () => {
  it("labels tools by display name or id and sends the chosen ones in list order", () => {
    const options = toolOptions([
      { id: "t1", provider: "grsai", type: "image", display_name: " Nano image " },
      { id: "t2", provider: "comfyui", type: "image", display_name: "" },
      { id: "t1", provider: "grsai", type: "image", display_name: "dup" },
      { id: "t3", provider: "grsai", type: "video", display_name: "Video" },
    ]);
    expect(options.map((o) => o.label)).toEqual(["Nano image", "t2", "Video"]);
    expect(selectedTools(options, new Set(["t3", "t1"])).map((t) => t.id)).toEqual(["t1", "t3"]);
  });
});

describe("userMessage", () => {
  it("describes each attached picture in the text, in the order of its pixels", () => {
    const a = { file_id: "im_a.png", url: "", width: 640, height: 480, dataURL: "data:image/png;base64,AA", name: "a.png" };
    const b = { file_id: "im_b.jpg", url: "", width: 10, height: 20, dataURL: "data:image/jpeg;base64,BB", name: "b.jpg" };
    expect(userMessage("hi", [])).toEqual({ role: "user", content: "hi" });
    expect(userMessage("like these", [a, b])).toEqual({
      role: "user",
      content: [
        {
          type: "text",
          text:
            'like these\n\n<input_images count="2">\n<image index="1" file_id="im_a.png" width="640" height="480" />\n' +
            '<image index="2" file_id="im_b.jpg" width="10" height="20" />\n</input_images>',
        },
        { type: "image_url", image_url: { url: a.dataURL } },
        { type: "image_url", image_url: { url: b.dataURL } },
      ],
    });
  });
});
