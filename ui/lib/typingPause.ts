// Work asked for at every keystroke but done once typing rests: each request restarts the wait and
// takes the place of the work still waiting, so only the last one runs.
export class TypingPause {
  #timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly ms: number) {}

  /** Runs `work` once `ms` have passed without another request. */
  restart(work: () => void): void {
    this.cancel();
    this.#timer = setTimeout(() => { this.#timer = null; work(); }, this.ms);
  }

  /** Drops the work still waiting, if any. */
  cancel(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }
}
