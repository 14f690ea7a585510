import { describe, expect, it } from "vitest";
import { ERROR_MESSAGES } from "./errors";
import { chatReducer, initialChatState, type ChatAction, type ChatState } from "./reducer";

const sent: ChatAction = { type: "sent", message: { role: "user", content: "draw a cat" } };
const ev = (event: Record<string, unknown> & { type: string }): ChatAction => ({ type: "event", event });
const run = (...actions: ChatAction[]): ChatState => actions.reduce(chatReducer, initialChatState);
const view = (state: ChatState) =>
  state.items.map((item) => {
    switch (item.kind) {
      case "tool":
        return [item.kind, item.name, item.args, item.result];
      case "user":
      case "assistant":
      case "error":
        return [item.kind, item.text];
    }
  });

describe("chatReducer", () => {
  it("streams text, tool calls with their arguments by id, and tool results", () => {
    const state = run(
      sent,
      ev({ type: "delta", text: "Let me " }),
      ev({ type: "delta", text: "draw." }),
      ev({ type: "tool_call", id: "c1", name: "generate_image", arguments: "{}" }),
      ev({ type: "tool_call", id: "c2", name: "generate_video", arguments: "{}" }),
      ev({ type: "tool_call_arguments", id: "c1", text: '{"prompt":' }),
      ev({ type: "tool_call_arguments", id: "c2", text: "{}" }),
      ev({ type: "tool_call_arguments", id: "c1", text: '"cat"}' }),
      ev({ type: "tool_call_result", id: "c1", message: { role: "tool", tool_call_id: "c1", content: "image generated" } }),
      ev({ type: "delta", text: "Done." }),
    );
    expect(view(state)).toEqual([
      ["user", "draw a cat"],
      ["assistant", "Let me draw."],
      ["tool", "generate_image", '{"prompt":"cat"}', "image generated"],
      ["tool", "generate_video", "{}", null],
      // text after a tool call is a new answer, not a continuation of the first one
      ["assistant", "Done."],
    ]);
    expect(state.status).toBe("running");
  });

  it("ends a run as done, cancelled or error and shows the user-facing message of the code", () => {
    const cases: { name: string; actions: ChatAction[]; status: string; error?: string }[] = [
      { name: "done", actions: [sent, ev({ type: "done" })], status: "done" },
      { name: "cancelled", actions: [sent, { type: "cancel_requested" }, ev({ type: "done" })], status: "cancelled" },
      {
        name: "classified failure",
        actions: [sent, ev({ type: "error", error: "401 Unauthorized from upstream", error_code: "invalid_api_key" }), ev({ type: "done" })],
        status: "error",
        error: ERROR_MESSAGES.invalid_api_key,
      },
      {
        name: "time-out keeps the server's text, which names the limit",
        actions: [sent, ev({ type: "error", error: "Chat run timed out after 1s.", error_code: "runtime_timeout" }), ev({ type: "done" })],
        status: "error",
        error: "Chat run timed out after 1s.",
      },
      {
        name: "unknown code falls back to the raw text",
        actions: [sent, ev({ type: "error", error: "ComfyUI exploded", error_code: "something_new" }), ev({ type: "done" })],
        status: "error",
        error: "ComfyUI exploded",
      },
      {
        name: "refused request",
        actions: [sent, { type: "send_failed", code: "session_busy", text: "busy" }],
        status: "error",
        error: ERROR_MESSAGES.session_busy,
      },
    ];
    for (const c of cases) {
      const state = run(...c.actions);
      expect(state.status, c.name).toBe(c.status);
      const errors = state.items.filter((i) => i.kind === "error").map((i) => (i as { text: string }).text);
      expect(errors, c.name).toEqual(c.error ? [c.error] : []);
      expect(state.progress, c.name).toBeNull();
    }
  });

  it("applies a replayed terminal event once and lets the run status decide after a reconnection", () => {
    // A second "done" (the replay of the one already applied) changes nothing.
    const finished = run(sent, ev({ type: "done" }), { type: "sent", message: { role: "user", content: "again" } }, ev({ type: "done" }), ev({ type: "done" }));
    expect(finished.status).toBe("done");

    // Reconnecting during run 2: the replay holds run 1's "done" and "error"; they must not end run 2.
    const during = run(sent, { type: "replay_start" }, ev({ type: "error", error: "old", error_code: "provider_timeout" }), ev({ type: "done" }));
    expect(during.status).toBe("running");
    expect(during.items.some((i) => i.kind === "error")).toBe(false);
    const stillRunning = chatReducer(during, { type: "status", snapshot: { session_id: "s", status: "streaming" }, runSeq: during.runSeq });
    expect(stillRunning.status).toBe("running");
    expect(chatReducer(stillRunning, ev({ type: "done" })).status).toBe("done");

    // The run ended while the client was away: the status answer ends it, with its error.
    const missed = chatReducer(during, {
      type: "status",
      snapshot: { session_id: "s", status: "failed", error_code: "quota_exceeded", error_message: "402" },
      runSeq: during.runSeq,
    });
    expect(missed.status).toBe("error");
    expect(view(missed).at(-1)).toEqual(["error", ERROR_MESSAGES.quota_exceeded]);

    // A reload in the middle of a run shows it as running.
    const reloaded = run({ type: "replay_start" }, { type: "status", snapshot: { session_id: "s", status: "running" }, runSeq: 0 });
    expect(reloaded.status).toBe("running");
  });

  it("takes the tracker's outcome once a run is over", () => {
    const final = (state: ChatState, status: string) => chatReducer(state, { type: "status", snapshot: { session_id: "s", status }, runSeq: state.runSeq, final: true });
    // a tool reported a failure, the agents went on and the run completed
    const reported = run(sent, ev({ type: "error", error: "video download failed" }), ev({ type: "done" }));
    expect(reported.status).toBe("error");
    expect(final(reported, "completed").status).toBe("done");
    expect(final(run(sent, ev({ type: "done" })), "failed").status).toBe("error");
    // an answer that lags behind a new message, or comes for a session never run, changes nothing
    expect(final(run(sent), "completed").status).toBe("running");
    expect(final(initialChatState, "completed").status).toBe("idle");
  });

  it("ignores a status answer asked before the latest message was sent", () => {
    const state = run(sent);
    const stale = chatReducer(state, { type: "status", snapshot: { session_id: "s", status: "completed" }, runSeq: state.runSeq - 1 });
    expect(stale.status).toBe("running");
  });

  it("shows the latest progress line while a tool runs", () => {
    const state = run(sent, ev({ type: "tool_call_progress", tool_call_id: "c1", update: "step 1/4" }), ev({ type: "tool_call_progress", tool_call_id: "c1", update: "step 2/4" }));
    expect(state.progress).toBe("step 2/4");
  });

  it("rebuilds the log from stored history, hiding handoff results and the image metadata", () => {
    const state = run({
      type: "history",
      messages: [
        {
          role: "user",
          content: [
            { type: "text", text: 'a cat like this\n\n<input_images count="1">\n<image index="1" file_id="im_a.png" width="4" height="4" />\n</input_images>' },
            { type: "image_ref", image_ref: { file_id: "im_a.png", width: 4, height: 4, mime_type: "image/png" } },
          ],
        },
        { role: "assistant", name: "planner", content: "", tool_calls: [{ id: "h1", type: "function", function: { name: "transfer_to_image_video_creator", arguments: "{}" } }] },
        { role: "tool", tool_call_id: "h1", content: "<hide_in_user_ui> Successfully transferred to image_video_creator" },
        { role: "assistant", name: "image_video_creator", content: [{ type: "text", text: "Here it is." }] },
      ],
    });
    expect(view(state)).toEqual([
      ["user", "a cat like this"],
      ["tool", "transfer_to_image_video_creator", "{}", null],
      ["assistant", "Here it is."],
    ]);
    expect(state.items[0]).toMatchObject({ images: ["/api/file/im_a.png"] });
  });
});
