// Firmware transfer arithmetic: chunk sizes, speed and time left.

/** A GATT attribute value holds at most 512 bytes. */
export const MAX_CHUNK_SIZE = 512;
export const DEFAULT_CHUNK_SIZE = 180;

/** Reads a chunk size typed by the user; throws a message the user can act on. */
export function parseChunkSize(text: string): number {
  const t = text.trim();
  if (!/^\d+$/.test(t)) throw new Error("The chunk size must be a whole number of bytes.");
  const n = Number(t);
  if (n < 1 || n > MAX_CHUNK_SIZE) throw new Error(`The chunk size must be between 1 and ${MAX_CHUNK_SIZE} bytes.`);
  return n;
}

export function chunkCount(length: number, chunkSize: number): number {
  return Math.ceil(length / chunkSize);
}

/**
 * Speed over the last few seconds rather than since the start: a transfer slows as it goes (the
 * device writes to flash, the link shares the air), and an average from the start promises too
 * early an end.
 */
export class RecentRate {
  private samples: { at: number; bytes: number }[] = [];
  private stoppedAt: number | null = null;

  constructor(private readonly windowMs = 3000) {}

  /** `bytes` sent in total at time `at` (ms). */
  add(at: number, bytes: number) {
    if (this.stoppedAt !== null) {
      // The time stopped is not transfer time: what came before moves up to now.
      const gap = Math.max(0, at - this.stoppedAt);
      this.samples = this.samples.map((s) => ({ ...s, at: s.at + gap }));
      this.stoppedAt = null;
    }
    this.samples.push({ at, bytes });
    while (this.samples.length > 2 && at - this.samples[1].at >= this.windowMs) this.samples.shift();
  }

  /**
   * From `at` until the next sample the transfer was held up by something else (the page stood
   * still while the window asked whether to quit).
   */
  stopped(at: number) {
    this.stoppedAt ??= at;
  }

  /** Bytes per second over the window, or 0 before two samples. */
  bytesPerSecond(): number {
    if (this.samples.length < 2) return 0;
    const first = this.samples[0];
    const last = this.samples[this.samples.length - 1];
    return last.at > first.at ? ((last.bytes - first.bytes) * 1000) / (last.at - first.at) : 0;
  }

  secondsLeft(total: number): number | null {
    const rate = this.bytesPerSecond();
    const last = this.samples[this.samples.length - 1];
    return rate > 0 && last ? (total - last.bytes) / rate : null;
  }
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / (1024 * 1024)).toFixed(2)} MiB`;
}

export function formatSpeed(bytesPerSecond: number): string {
  return `${formatBytes(Math.round(bytesPerSecond))}/s`;
}
