import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DebouncedSaver, type SaveStatus } from "./saver";

function setup(save: () => Promise<void>) {
  const statuses: SaveStatus[] = [];
  const saver = new DebouncedSaver({ delayMs: 1000, save, onStatus: (s) => statuses.push(s) });
  return { saver, statuses };
}

function deferred() {
  let resolve!: () => void;
  let reject!: (e: Error) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe("DebouncedSaver", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("saves once, a delay after the last of a burst of changes", async () => {
    const save = vi.fn(async () => undefined);
    const { saver, statuses } = setup(save);
    saver.changed();
    await vi.advanceTimersByTimeAsync(600);
    saver.changed();
    await vi.advanceTimersByTimeAsync(999);
    expect(save).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(save).toHaveBeenCalledTimes(1);
    expect(statuses.at(-1)).toBe("saved");
  });

  it("saves a change made during a save after it, never two at once", async () => {
    const first = deferred();
    const save = vi.fn().mockReturnValueOnce(first.promise).mockResolvedValue(undefined);
    const { saver, statuses } = setup(save);
    saver.changed();
    await vi.advanceTimersByTimeAsync(1000);
    saver.changed();
    await vi.advanceTimersByTimeAsync(5000);
    expect(save).toHaveBeenCalledTimes(1);
    first.resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(statuses.at(-1)).toBe("unsaved");
    await vi.advanceTimersByTimeAsync(1000);
    expect(save).toHaveBeenCalledTimes(2);
    expect(statuses.at(-1)).toBe("saved");
  });

  it("reports a failed save and saves again on the next change or flush", async () => {
    const save = vi.fn().mockRejectedValueOnce(new Error("500")).mockResolvedValue(undefined);
    const { saver, statuses } = setup(save);
    saver.changed();
    await vi.advanceTimersByTimeAsync(1000);
    expect(statuses.at(-1)).toBe("save failed");
    await saver.flush();
    expect(save).toHaveBeenCalledTimes(2);
    expect(statuses.at(-1)).toBe("saved");
  });

  it("flushes pending edits at once and does nothing when all is saved", async () => {
    const save = vi.fn(async () => undefined);
    const { saver } = setup(save);
    await saver.flush();
    expect(save).not.toHaveBeenCalled();
    saver.changed();
    await saver.flush();
    expect(save).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(5000);
    expect(save).toHaveBeenCalledTimes(1);
  });
});
