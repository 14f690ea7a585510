export type SaveStatus = "saved" | "saving" | "unsaved" | "save failed";

export interface SaverOptions {
  delayMs: number;
  save: () => Promise<void>;
  onStatus: (status: SaveStatus) => void;
}

// Saves once the user has paused for delayMs. One save runs at a time; a change made while a save
// is in flight is saved after it, so the last edit always reaches the server.
export class DebouncedSaver {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private inFlight: Promise<void> | null = null;
  private dirty = false;
  private disposed = false;

  constructor(private readonly options: SaverOptions) {}

  changed(): void {
    if (this.disposed) return;
    this.dirty = true;
    this.options.onStatus("unsaved");
    this.schedule();
  }

  // Saves now what is unsaved; resolves when nothing is left to save or a save failed.
  async flush(): Promise<void> {
    this.cancelTimer();
    while (this.inFlight) await this.inFlight;
    if (this.dirty) await this.run();
  }

  dispose(): void {
    this.disposed = true;
    this.cancelTimer();
  }

  private schedule(): void {
    this.cancelTimer();
    this.timer = setTimeout(() => {
      this.timer = null;
      if (this.inFlight) return; // the running save reschedules when it ends
      void this.run();
    }, this.options.delayMs);
  }

  private cancelTimer(): void {
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
  }

  private async run(): Promise<void> {
    this.dirty = false;
    this.options.onStatus("saving");
    let failed = false;
    this.inFlight = this.options.save().catch(() => {
      failed = true;
    });
    await this.inFlight;
    this.inFlight = null;
    if (failed) {
      // Keep the edits marked for the next change or flush to retry.
      this.dirty = true;
      this.options.onStatus("save failed");
    } else if (this.dirty) {
      this.options.onStatus("unsaved");
      if (!this.disposed && this.timer === null) this.schedule();
    } else {
      this.options.onStatus("saved");
    }
  }
}
