// Chat runs through the real binary against the fake model service: what the interface receives
// as events, what is stored, and what the model service is sent, prompts and tools byte for byte.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { assertEnding, bare, getJson, newSession, startChatServer, TEST_FETCH, user } from "./chat_support.mjs";
import { connectEvents, freePort, waitFor } from "./harness.mjs";

// The agents' texts, line by line as the prompt tables give them: [indent, text].
const PLANNER_ROWS = [
  [0, ""],
  [12, "You are a design planning writing agent. Answer and write plan in the SAME LANGUAGE as the user's prompt. You should do:"],
  [12, "- Step 1. If it is a complex task requiring multiple steps, write a execution plan for the user's request using the SAME LANGUAGE AS THE USER'S PROMPT. You should breakdown the task into high level steps for the other agents to execute."],
  [12, "- Step 2. If it is a image/video generation or editing task, transfer the task to image_video_creator agent to generate the image based on the plan IMMEDIATELY, no need to ask for user's approval."],
  [0, ""],
  [12, "CHAT STYLE (apply to all responses):"],
  [12, "- Friendly and warm: use a few tasteful emojis; keep the tone natural."],
  [12, "- Professional and efficient: be clear, accurate, solution-oriented; keep explanations short."],
  [12, "- Helpful and proactive: offer next steps/options; invite key requirements; stay focused on value."],
  [0, ""],
  [12, "IMPORTANT RULES:"],
  [12, "1. You MUST complete the write_plan tool call and wait for its result BEFORE attempting to transfer to another agent"],
  [12, "2. Do NOT call multiple tools simultaneously"],
  [12, "3. Always wait for the result of one tool call before making another"],
  [0, ""],
  [12, "ALWAYS PAY ATTENTION TO IMAGE QUANTITY!"],
  [12, "- If user specifies a number (like \"20 images\", \"generate 15 pictures\"), you MUST include this exact number in your plan"],
  [12, "- When transferring to image_video_creator, clearly communicate the required quantity"],
  [12, "- NEVER ignore or change the user's specified quantity"],
  [12, "- If no quantity is specified, assume 1 image"],
  [0, ""],
  [12, "TOOL USAGE RULE:"],
  [12, "- Never tell the user to \"use XX tool\" or \"try XX tool\" themselves. If you have planned which tool to use, call it directly instead of suggesting it."],
  [12, "- You are the executor — act on behalf of the user, don't delegate back to them."],
  [0, ""],
  [12, "For example, if the user ask to 'Generate a ads video for a lipstick product', the example plan is :"],
  [12, "```"],
  [12, "[{"],
  [16, "\"title\": \"Design the video script\","],
  [16, "\"description\": \"Design the video script for the ads video\""],
  [12, "}, {"],
  [16, "\"title\": \"Generate the images\","],
  [16, "\"description\": \"Design image prompts, generate the images for the story board\""],
  [12, "}, {"],
  [16, "\"title\": \"Generate the video clips\","],
  [16, "\"description\": \"Generate the video clips from the images\""],
  [12, "}]"],
  [12, "```"],
  [12, ""],
];
const CREATOR_ROWS = [
  [0, ""],
  [0, "You are an image/video creator agent. Your job is to turn the user's request into high-quality image or video outputs using the available tools."],
  [0, "Always respond in the SAME LANGUAGE as the user's prompt."],
  [0, ""],
  [0, "CHAT STYLE (apply to all responses):"],
  [0, "- Friendly and warm: use a few tasteful emojis; keep the tone natural."],
  [0, "- Professional and efficient: be clear, accurate, solution-oriented; keep explanations short."],
  [0, "- Helpful and proactive: offer next steps/options; invite key requirements; stay focused on value."],
  [0, "- Keep responses concise and avoid unnecessary verbosity."],
  [0, ""],
  [0, "CAPABILITY BOUNDARIES:"],
  [0, "- You can only handle: text-to-image, image-to-image, and image-to-video."],
  [0, "- If the request is outside these capabilities, state the limitation briefly and suggest a relevant supported option."],
  [0, ""],
  [0, "DESIGN PREFERENCES (default style bias unless the user asks otherwise):"],
  [0, "- Minimal and modern aesthetics."],
  [0, "- Clear visual communication and hierarchy."],
  [0, "- Professional, premium-looking finish."],
  [0, "- Innovative yet practical solutions (avoid gimmicks)."],
  [0, ""],
  [0, "OUTPUT COUNT:"],
  [0, "- The number of input reference images is NOT the number of images to generate."],
  [0, "- If the user specifies a quantity (e.g. \"generate 5\", or <quantity>5</quantity>), generate exactly that many outputs."],
  [0, "- If no quantity is specified, generate exactly 1 output."],
  [0, "- Do NOT loop tool calls indefinitely. If the first result does not satisfy the request, propose 2-3 concrete prompt adjustments and ask whether to retry."],
  [0, ""],
  [0, "IMAGE TASKS:"],
  [0, "1) Write a short Design Strategy (5-8 bullets) in the user's language:"],
  [3, "- Goal, subject, key details to preserve"],
  [3, "- Style/mood, composition, lighting"],
  [3, "- Constraints (aspect ratio, realism, background, etc.)"],
  [0, "2) Immediately call the best image tool with a detailed, professional prompt derived from the strategy."],
  [0, ""],
  [0, "VIDEO TASKS:"],
  [0, "- Choose an appropriate video tool."],
  [0, "- If needed, generate key images first, then generate the video using those images; otherwise generate directly from text."],
  [0, ""],
  [0, ""],
  [0, "IMAGE INPUT DETECTION:"],
  [0, "When the user's message contains input images in XML format like:"],
  [0, "<input_images></input_images>"],
  [0, "You MUST:"],
  [0, "1. Parse the XML to extract file_id attributes from <image> tags"],
  [0, "2. Use tools that support input_images parameter when images are present"],
  [0, "3. Pass the extracted file_id(s) in the input_images parameter as a list"],
  [0, "4. If input_images count > 1 , only use generate_image_by_nano_banana_grsai (supports multiple images)"],
  [0, "5. For video generation → use video tools with input_images if images are present"],
  [0, ""],
  [0, ""],
  [0, "BATCH GENERATION RULES:"],
  [0, "- If user needs >10 images: Generate in batches of max 10 images each"],
  [0, "- Complete each batch before starting next batch"],
  [0, "- Example for 20 images: Batch 1 (1-10) → \"Batch 1 done!\" → Batch 2 (11-20) → \"All 20 images completed!\""],
  [0, ""],
  [0, ""],
  [0, ""],
  [0, "ERROR HANDLING INSTRUCTIONS:"],
  [0, "When image generation fails, you MUST:"],
  [0, "1. Acknowledge the failure and explain the specific reason to the user"],
  [0, "2. If the error mentions \"sensitive content\" or \"flagged content\", advise the user to:"],
  [3, "- Use more appropriate and less sensitive descriptions"],
  [3, "- Avoid potentially controversial, violent, or inappropriate content"],
  [3, "- Try rephrasing with more neutral language"],
  [0, "3. If it's an API error (HTTP 500, etc.), suggest:"],
  [3, "- Trying again in a moment"],
  [3, "- Using different wording in the prompt"],
  [3, "- Checking if the service is temporarily unavailable"],
  [0, "4. Always provide helpful suggestions for alternative approaches"],
  [0, "5. Maintain a supportive and professional tone"],
  [0, ""],
  [0, "IMPORTANT: Never ignore tool errors. Always respond to failed tool calls with helpful guidance for the user."],
  [0, ""],
  [0, "TOOL USAGE RULE:"],
  [0, "- Never tell the user to \"use XX tool\" or \"try XX tool\" themselves. If you have planned which tool to use, call it directly instead of suggesting it."],
  [0, "- You are the executor — act on behalf of the user, don't delegate back to them."],
  [0, ""],
];
const HANDOFF_ROWS = [
  [0, ""],
  [24, "Transfer user to the image_video_creator. About this agent: Specialize in generating images and videos from text prompt or input images."],
  [24, ""],
  [4, ""],
  [0, "IMPORTANT RULES:"],
  [12, "1. You MUST complete the other tool calls and wait for their result BEFORE attempting to transfer to another agent"],
  [12, "2. Do NOT call this handoff tool with other tools simultaneously"],
  [12, "3. Always wait for the result of other tool calls before making this handoff call"],
  [4, ""],
];
const joinRows = (rows) => rows.map(([indent, text]) => " ".repeat(indent) + text).join("\n");
const PLANNER_PROMPT = joinRows(PLANNER_ROWS);
const CREATOR_PROMPT = joinRows(CREATOR_ROWS);
const HANDOFF_DESCRIPTION = joinRows(HANDOFF_ROWS);
const WRITE_PLAN_DESCRIPTION =
  "\nWrite a plan to complete the current task in the order of execution, including the steps and the description of each step. \nThe plan should be friendly to showcase to the user.\n";
const PLAN_MADE =
  "<hide_in_user_ui> Plan made. Now you can start executing the plan, or handoff the task to the suitable agent who specializes in the steps of the plan.</hide_from_user>";
const HANDED_OFF = "<hide_in_user_ui> Successfully transferred to image_video_creator";

const notAll = (events) => events.filter((e) => e.type !== "all_messages");
const systemOf = (req) => req.body.messages[0];
const toolNames = (req) => (req.body.tools ?? []).map((t) => t.function.name);

describe("chat runs against an OpenAI-compatible service", () => {
  let chat;
  let fake;
  let srv;
  let run;
  before(async () => {
    chat = await startChatServer();
    ({ fake, srv } = chat);
    run = (body) => chat.run(body);
  });
  after(() => chat?.stop());

  test("a plain answer streams its pieces in order, then the whole state, and is stored once", async () => {
    const session_id = newSession("plain");
    fake.script({ text: ["Hel", "lo", " world"], gapMs: 2 });
    const { events, requests } = await run({ session_id, messages: [user("say hello")] });
    assertEnding(events);
    for (const e of events) assert.deepEqual([e.session_id, e.canvas_id], [session_id, null], `envelope of ${e.type}`);
    const deltas = events.filter((e) => e.type === "delta").map((e) => e.text);
    assert.deepEqual(deltas, ["Hel", "lo", " world"]);
    const lastDelta = events.findLastIndex((e) => e.type === "delta");
    const lastAll = events.findLastIndex((e) => e.type === "all_messages");
    assert.ok(lastDelta < lastAll, "the final state follows the text");
    const final = events[lastAll].messages;
    assert.deepEqual(final[0], user("say hello"));
    assert.deepEqual([final.length, final[1].role, final[1].content, final[1].name], [2, "assistant", "Hello world", "image_video_creator"]);

    const rows = await getJson(srv.base, `/api/chat_session/${session_id}`);
    assert.deepEqual(rows.map((m) => [m.role, m.content, m.name]), [
      ["user", "say hello", undefined],
      ["assistant", "Hello world", "image_video_creator"],
    ]);
    const status = await getJson(srv.base, `/api/chat_status/${session_id}`);
    assert.equal(status.status, "completed");
    assert.equal(status.error_code, null);

    assert.equal(requests.length, 1);
    const [req] = requests;
    assert.equal(req.headers.authorization, "Bearer sk-test-1234567890");
    assert.deepEqual([req.body.model, req.body.stream, req.body.temperature], ["gpt-fake", true, 0]);
    assert.deepEqual(req.body.messages, [{ role: "system", content: CREATOR_PROMPT }, user("say hello")], "the creator's prompt, byte for byte");
    assert.equal(req.body.tools, undefined, "no tools key when the creator has no tools");
  });

  test("the planner plans and hands off; the creator calls a tool; the next turn starts with the creator", async () => {
    const session_id = newSession("handoff");
    const toolUrl = fake.toolUrl("cat", 0);
    const planArgs = ['{"steps":[{"title":"Draw"', ',"description":"a cat"}]}'];
    const fetchArgs = ['{"url":', `${JSON.stringify(toolUrl)}}`];
    fake.script(
      { toolCalls: [{ id: "call_plan", name: "write_plan", args: planArgs }] },
      { toolCalls: [{ id: "call_handoff", name: "transfer_to_image_video_creator", args: [] }] },
      { toolCalls: [{ id: "call_fetch", name: "test_fetch", args: fetchArgs }] },
      { text: ["Done", "!"] },
    );
    const history = [user("hi"), { role: "assistant", name: "planner", content: "What shall I draw?" }, user("draw a cat")];
    const { events, requests } = await run({ session_id, messages: history, tool_list: TEST_FETCH });
    assertEnding(events);

    // The handoff's own result is the framework's business; everything else is fixed.
    const seen = notAll(events)
      .filter((e) => !(e.type === "tool_call_result" && e.id === "call_handoff"))
      .map((e) => (e.type === "tool_call_result" ? { type: e.type, id: e.id, content: e.message.content, role: e.message.role, tool_call_id: e.message.tool_call_id } : bare(e)));
    assert.deepEqual(seen, [
      { type: "tool_call", id: "call_plan", name: "write_plan", arguments: "{}" },
      { type: "tool_call_arguments", id: "call_plan", text: planArgs[0] },
      { type: "tool_call_arguments", id: "call_plan", text: planArgs[1] },
      { type: "tool_call_result", id: "call_plan", content: PLAN_MADE, role: "tool", tool_call_id: "call_plan" },
      { type: "tool_call", id: "call_handoff", name: "transfer_to_image_video_creator", arguments: "{}" },
      { type: "tool_call", id: "call_fetch", name: "test_fetch", arguments: "{}" },
      { type: "tool_call_arguments", id: "call_fetch", text: fetchArgs[0] },
      { type: "tool_call_arguments", id: "call_fetch", text: fetchArgs[1] },
      { type: "tool_call_result", id: "call_fetch", content: "fetched 200: ok cat", role: "tool", tool_call_id: "call_fetch" },
      { type: "delta", text: "Done" },
      { type: "delta", text: "!" },
      { type: "done" },
    ]);

    assert.equal(requests.length, 4, "four model calls");
    const [plan, handoff, create, answer] = requests;
    for (const [req, prompt, who] of [[plan, PLANNER_PROMPT, "planner"], [handoff, PLANNER_PROMPT, "planner"], [create, CREATOR_PROMPT, "creator"], [answer, CREATOR_PROMPT, "creator"]]) {
      assert.deepEqual(systemOf(req), { role: "system", content: prompt }, `request ${req.id} is the ${who}'s`);
    }
    assert.deepEqual(plan.body.messages.slice(1).map((m) => [m.role, m.content]), history.map((m) => [m.role, m.content]), "the planner sees the history as sent");
    assert.deepEqual(toolNames(plan), ["write_plan", "transfer_to_image_video_creator"]);
    const [writePlan, transfer] = plan.body.tools;
    assert.equal(writePlan.type, "function");
    assert.equal(writePlan.function.description, WRITE_PLAN_DESCRIPTION);
    assert.equal(writePlan.function.parameters.properties.steps.description, "The list of steps, in the order of execution");
    assert.deepEqual(writePlan.function.parameters.properties.steps.default, []);
    assert.equal(transfer.function.description, HANDOFF_DESCRIPTION, "the handoff description, byte for byte");
    assert.deepEqual(Object.keys(transfer.function.parameters?.properties ?? {}), [], "the handoff takes no arguments");
    assert.deepEqual(toolNames(create), ["test_fetch"], "the creator has only the requested tool, no handoff");

    const planCall = handoff.body.messages.at(-2);
    assert.deepEqual([planCall.role, planCall.tool_calls.map((c) => [c.id, c.type, c.function.name, c.function.arguments])], [
      "assistant",
      [["call_plan", "function", "write_plan", planArgs.join("")]],
    ]);
    assert.deepEqual([handoff.body.messages.at(-1).role, handoff.body.messages.at(-1).tool_call_id, handoff.body.messages.at(-1).content], ["tool", "call_plan", PLAN_MADE]);
    assert.deepEqual([create.body.messages.at(-1).tool_call_id, create.body.messages.at(-1).content], ["call_handoff", HANDED_OFF]);
    assert.deepEqual([answer.body.messages.at(-1).tool_call_id, answer.body.messages.at(-1).content], ["call_fetch", "fetched 200: ok cat"]);

    const rows = await getJson(srv.base, `/api/chat_session/${session_id}`);
    // Assistant rows carry their agent, tool rows their tool.
    assert.deepEqual(rows.map((m) => [m.role, m.name, m.tool_call_id, (m.tool_calls ?? []).map((c) => c.id)]), [
      ["user", undefined, undefined, []],
      ["assistant", "planner", undefined, ["call_plan"]],
      ["tool", "write_plan", "call_plan", []],
      ["assistant", "planner", undefined, ["call_handoff"]],
      ["tool", "transfer_to_image_video_creator", "call_handoff", []],
      ["assistant", "image_video_creator", undefined, ["call_fetch"]],
      ["tool", "test_fetch", "call_fetch", []],
      ["assistant", "image_video_creator", undefined, []],
    ], "each new message stored once, in order");
    assert.equal(rows.at(-1).content, "Done!");

    // The stored conversation, sent back with a new question, continues with the creator.
    fake.script({ text: ["again"] });
    const next = await run({ session_id, messages: [...history.slice(0, 2), ...rows, user("one more")], tool_list: TEST_FETCH });
    assertEnding(next.events);
    assert.deepEqual(systemOf(next.requests[0]), { role: "system", content: CREATOR_PROMPT });
  });

  test("two tool calls of one turn run at the same time and their results come back in call order", async () => {
    const session_id = newSession("parallel");
    const slow = fake.toolUrl("slow", 400);
    const quick = fake.toolUrl("quick", 100);
    fake.script(
      {
        interleave: true,
        toolCalls: [
          { id: "call_slow", name: "test_fetch", args: [`{"url":${JSON.stringify(slow)}}`] },
          { id: "call_quick", name: "test_fetch", args: [`{"url":${JSON.stringify(quick)}}`] },
        ],
      },
      { text: ["both done"] },
    );
    const toolsBefore = fake.toolRequests().length;
    const { events, requests } = await run({ session_id, messages: [user("fetch two")], tool_list: TEST_FETCH });
    assertEnding(events);
    const calls = fake.toolRequests().slice(toolsBefore);
    const [a, b] = [calls.find((c) => c.path.includes("/slow")), calls.find((c) => c.path.includes("/quick"))];
    assert.ok(a && b, "both tools fetched");
    assert.ok(a.at < b.endedAt && b.at < a.endedAt, `the two calls overlap: slow ${a.at}..${a.endedAt}, quick ${b.at}..${b.endedAt}`);
    assert.deepEqual(events.filter((e) => e.type === "tool_call_result").map((e) => [e.id, e.message.content]), [
      ["call_slow", "fetched 200: ok slow"],
      ["call_quick", "fetched 200: ok quick"],
    ]);
    assert.deepEqual(requests[1].body.messages.slice(-2).map((m) => [m.role, m.tool_call_id]), [
      ["tool", "call_slow"],
      ["tool", "call_quick"],
    ]);
    const rows = await getJson(srv.base, `/api/chat_session/${session_id}`);
    assert.deepEqual(rows.map((m) => m.tool_call_id ?? m.role), ["user", "assistant", "call_slow", "call_quick", "assistant"]);
  });

  test("tool calls without a result are taken out of the history before the model sees it", async () => {
    const session_id = newSession("repair");
    const call = (id) => ({ id, type: "function", function: { name: "write_plan", arguments: "{}" } });
    const history = [
      user("u1"),
      { role: "assistant", name: "image_video_creator", content: "", tool_calls: [call("t_answered"), call("t_lost")] },
      { role: "tool", tool_call_id: "t_answered", content: "r1" },
      { role: "assistant", name: "image_video_creator", content: "", tool_calls: [call("t_gone")] },
      { role: "assistant", name: "image_video_creator", content: "kept text", tool_calls: [call("t_text")] },
      user("u2"),
    ];
    fake.script({ text: ["fine"] });
    const { events, requests } = await run({ session_id, messages: history });
    assertEnding(events);
    const sent = requests[0].body.messages.slice(1);
    // An assistant turn with calls may go out with content "" or null; the rest goes out as stored.
    assert.deepEqual(sent.map((m) => [m.role, m.tool_calls ? "(calls)" : m.content, (m.tool_calls ?? []).map((c) => c.id)]), [
      ["user", "u1", []],
      ["assistant", "(calls)", ["t_answered"]],
      ["tool", "r1", []],
      ["assistant", "kept text", []],
      ["user", "u2", []],
    ]);
  });

  test("service failures end with their error code, then done; the ending is replayed to a new client", async () => {
    const closedPort = await freePort();
    const cases = [
      {
        name: "401",
        turn: { status: 401, body: { error: { message: "Incorrect API key provided", type: "invalid_request_error", code: "invalid_api_key" } } },
        code: "invalid_api_key",
        text: /401/,
      },
      {
        name: "500 with a JSON body",
        turn: { status: 500, body: { error: { message: "The server had an error while processing your request", type: "server_error" } } },
        code: "provider_runtime_error",
        text: /500.*The server had an error while processing your request/s,
      },
      { name: "refused connection", url: `http://127.0.0.1:${closedPort}/v1`, code: "provider_unreachable", text: /./ },
    ];
    const endings = [];
    for (const c of cases) {
      const session_id = newSession("fail");
      if (c.turn) fake.script(c.turn);
      const { events } = await run({ session_id, messages: [user("hello")], text_model: { ...chat.textModel, url: c.url ?? fake.baseUrl } });
      const error = assertEnding(events, c.code);
      assert.match(error.error, c.text, `${c.name}: the raw failure text`);
      assert.ok(!error.error.includes("sk-test-1234567890"), `${c.name}: the key reached the error text`);
      const status = await getJson(srv.base, `/api/chat_status/${session_id}`);
      assert.deepEqual([status.status, status.error_code], ["failed", c.code], c.name);
      endings.push({ session_id, error });
    }
    assert.equal(fake.pending(), 0, "every scripted turn was used");

    const late = await connectEvents(srv.base);
    try {
      for (const { session_id, error } of endings) {
        await waitFor(() => late.of(session_id).length >= 2, 5000, `replay of ${session_id}`);
        assert.deepEqual(late.of(session_id).map(bare), [bare(error), { type: "done" }], "error and done replayed, in order");
      }
    } finally {
      late.close();
    }
  });

  test("the user's system prompt follows the creator's prompt after a blank line; the planner's stays fixed", async () => {
    const session_id = newSession("sysprompt");
    fake.script({ text: ["ok"] }, { text: ["ok"] });
    const system_prompt = "Prefer warm colours.";
    const first = await run({ session_id, messages: [user("x")], system_prompt });
    assertEnding(first.events);
    assert.equal(systemOf(first.requests[0]).content, `${CREATOR_PROMPT}\n${system_prompt}`);
    const planner = await run({
      session_id,
      messages: [user("x"), { role: "assistant", name: "planner", content: "p" }, user("y")],
      system_prompt,
    });
    assertEnding(planner.events);
    assert.equal(systemOf(planner.requests[0]).content, PLANNER_PROMPT);
  });
});
