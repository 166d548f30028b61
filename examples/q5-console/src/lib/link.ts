// Whether the link still stands, as far as the console can tell without the module's word (a host
// that reports no dropped link): a failed write, or a device gone quiet that then fails a harmless
// probe write.

export type LinkVerdict = "ok" | "lost";

/** Quiet for this long (with no rhythm learned) before the console checks the link. */
export const DEFAULT_SILENCE_MS = 6_000;
/** Never sooner than this, never later than the default. */
export const MIN_SILENCE_MS = 3_000;
/**
 * Each link check a quiet device answers doubles the quiet allowed before the next, up to this: a
 * device quiet on purpose is still checked now and then, so that its lost link is seen.
 */
export const SLOWEST_CHECK_MS = 30_000;

export class LinkWatch {
  private lastHeard = 0;
  private gaps: number[] = [];
  private probing = false;
  /** Link checks answered since the device was last heard. */
  private answered = 0;
  /** Whether the device takes probe writes; one that does not is judged by failed writes alone. */
  canProbe = true;
  verdict: LinkVerdict = "ok";
  reason = "";

  /** The link came up at `now`. */
  constructor(now: number) {
    this.lastHeard = now;
  }

  /** A notification arrived. */
  heard(now: number) {
    const gap = now - this.lastHeard;
    this.lastHeard = now;
    this.answered = 0;
    if (gap > 0) this.gaps = [...this.gaps.slice(-7), gap];
  }

  /**
   * How long the device may be quiet: three of its usual gaps between notifications once a
   * rhythm is known (the Q5 reports its battery regularly), else the default; doubled for each
   * link check it answered while quiet, up to the slowest rhythm.
   */
  silenceLimit(): number {
    return Math.min(SLOWEST_CHECK_MS, this.rhythmLimit() * 2 ** this.answered);
  }

  private rhythmLimit(): number {
    if (this.gaps.length < 3) return DEFAULT_SILENCE_MS;
    const sorted = [...this.gaps].sort((a, b) => a - b);
    const median = sorted[Math.floor(sorted.length / 2)];
    return Math.min(DEFAULT_SILENCE_MS, Math.max(MIN_SILENCE_MS, 3 * median));
  }

  /** How long the device has been quiet. */
  quietFor(now: number): number {
    return now - this.lastHeard;
  }

  /** Whether it is time for a probe write: quiet past the limit, no probe out, not lost. */
  needsProbe(now: number): boolean {
    return this.canProbe && this.verdict === "ok" && !this.probing && now - this.lastHeard > this.silenceLimit();
  }

  /** The device refused a probe write on a fresh link: it has no channel for them. */
  noProbes() {
    this.canProbe = false;
  }

  probeSent() {
    this.probing = true;
  }

  /** The probe's answer. A device that takes a write is there, quiet or not. */
  probeAnswered(ok: boolean, now: number) {
    this.probing = false;
    if (ok) {
      // Its quiet is its own: no rhythm to expect any more until it shows one again.
      this.lastHeard = now;
      this.gaps = [];
      this.answered++;
    } else {
      this.lose("the device went quiet and did not take a write");
    }
  }

  /** A write the device should have taken failed. */
  writeFailed(channel: string) {
    this.lose(`a write to ${channel} failed`);
  }

  lose(reason: string) {
    if (this.verdict === "lost") return;
    this.verdict = "lost";
    this.reason = reason;
  }
}

/** Seconds to wait before reconnect attempt n (1-based): 1, 2, 4, 8, 16, then 30. */
export function reconnectDelayMs(attempt: number): number {
  return Math.min(30_000, 1000 * 2 ** Math.max(0, attempt - 1));
}
