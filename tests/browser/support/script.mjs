// What the fake model answers in the browser tests. Turns are chosen by the prompt the user typed,
// so the scripting lives in the runner process with the fake while the tests, in their workers,
// only type the prompts.
export const MODEL_KEY = "sk-browser-0123456789";
export const GRSAI_KEY = "gk-browser-0123456789";
export const MODEL = { provider: "openai", model: "gpt-fake" };
export const IMAGE_TOOL = "generate_image_by_gpt_image_1_grsai";
// The one picture the fake image service returns: its size, and its colour to find it on the
// drawn canvas.
export const FAKE_IMAGE_SIZE = [256, 192];
export const FAKE_IMAGE_RGB = [200, 40, 40];

export const PROMPTS = {
  hello: "Say hello",
  draw: "Draw a red fox",
  endless: "Tell an endless story",
  slowCount: "Count slowly to ten",
  refused: "Answer with a refused key",
};

export const ANSWERS = {
  hello: "Hello from the fake model.",
  draw: "Here is your fox.",
  slowCount: "One, two, three, four, five, six, seven, eight, nine, ten.",
};

// The answer split into pieces, so that the client has to put the streamed deltas together.
const pieces = (text) => text.match(/\S+\s*/g);

const REFUSED = { error: { message: "Incorrect API key provided", type: "invalid_request_error", code: "invalid_api_key" } };

const TURNS = {
  [PROMPTS.hello]: { text: pieces(ANSWERS.hello), gapMs: 250 },
  [PROMPTS.draw]: {
    toolCalls: [{ id: "call_fox", name: IMAGE_TOOL, args: ['{"prompt": "a red fox",', ' "aspect_ratio": "1:1"}'] }],
  },
  // Streams its start, then holds the stream open until the server hangs up.
  [PROMPTS.endless]: { text: ["Once", " upon", " a time"], hang: true },
  // About seven seconds: long enough to reload the page in the middle of it.
  [PROMPTS.slowCount]: { text: pieces(ANSWERS.slowCount), gapMs: 700 },
  // The service turns the chat call down as if its key were wrong.
  [PROMPTS.refused]: { status: 401, body: REFUSED },
};

const textOf = (content) =>
  typeof content === "string" ? content : Array.isArray(content) ? content.filter((p) => p?.type === "text").map((p) => p.text).join("\n") : "";

// The fake's request handler: a settings check (a one-token completion, not streamed) passes with
// the right key only; a chat turn answers its prompt's script, and the turn after a tool result
// closes the generation.
export function answer(body, rec) {
  if (rec.headers.authorization !== `Bearer ${MODEL_KEY}`) {
    return { status: 401, body: REFUSED };
  }
  if (body?.stream !== true) return { content: "ok" };
  const messages = body.messages ?? [];
  if (messages.at(-1)?.role === "tool") return { text: pieces(ANSWERS.draw), gapMs: 20 };
  const lastUser = messages.findLast((m) => m.role === "user");
  const prompt = textOf(lastUser?.content).trim();
  const match = Object.keys(TURNS).find((key) => prompt.includes(key));
  return match ? TURNS[match] : { text: [`No script for: ${prompt}`] };
}
