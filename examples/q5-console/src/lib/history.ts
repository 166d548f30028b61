// Commands typed before, walked with Up and Down as in a shell: the line being typed is kept.

export class CommandHistory {
  private items: string[] = [];
  private at = 0;
  private draft = "";

  constructor(private readonly limit = 100) {}

  /** A command that was sent; a repeat of the last one is kept once. */
  add(command: string) {
    const text = command.trim();
    if (text !== "" && this.items[this.items.length - 1] !== text) {
      this.items.push(text);
      if (this.items.length > this.limit) this.items.shift();
    }
    this.at = this.items.length;
    this.draft = "";
  }

  /** The older entry, or null at the oldest. `current` is what the box holds now. */
  up(current: string): string | null {
    if (this.at === 0) return null;
    if (this.at === this.items.length) this.draft = current;
    return this.items[--this.at];
  }

  /** The newer entry, then the line that was being typed, then null. */
  down(): string | null {
    if (this.at >= this.items.length) return null;
    this.at++;
    return this.at === this.items.length ? this.draft : this.items[this.at];
  }

  get entries(): readonly string[] {
    return this.items;
  }
}
