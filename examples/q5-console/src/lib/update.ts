// One transfer over "ota" with the simulated Q5's protocol (ota.ts), a firmware update or a
// wallpaper: start (or ask how far a cut-off one got), data with every acknowledgement checked,
// end with the device's verdict. Free of the UI: the panel feeds it the device's replies and draws
// its progress.
import { formatBytes } from "./firmware";
import { AckCheck, dataWrites, FIRMWARE_FRAMES, parseOtaReply, type OtaReply, type TransferFrames, type TransferKind } from "./ota";
import { describeRefusal, type WriteOutcome } from "./write";

export type UpdateState = "running" | "done" | "cancelled" | "failed" | "interrupted";

export interface UpdateOutcome {
  state: Exclude<UpdateState, "running">;
  /** What ended a failed or interrupted update. */
  why?: string;
}

export interface UpdateIo {
  /** One write to "ota"; resolves how it went. */
  write(bytes: Uint8Array): Promise<WriteOutcome>;
  /** Data bytes written so far and acknowledged so far (the device's count). */
  progress(sent: number, acked: number): void;
}

export interface UpdateLimits {
  /** Data writes that may await their completion at once. */
  writesInFlight: number;
  /** Data writes that may await their acknowledgement at once. */
  ackWindow: number;
  /** How long the device may take to answer a control frame or to acknowledge data. */
  replyMs: number;
}

export const UPDATE_LIMITS: UpdateLimits = { writesInFlight: 4, ackWindow: 8, replyMs: 5_000 };

const fmt = (n: number) => n.toLocaleString("en-US");

/** What the window's close question says while a transfer runs: what is running, what quitting does. */
export function quitWarning(kind: TransferKind, name: string, acked: number, total: number): string {
  const where = `${formatBytes(acked)} of ${formatBytes(total)} acknowledged`;
  return kind === "firmware"
    ? `The firmware update with ${name} is running (${where}). Quitting now stops it there and leaves the device with part of the new firmware; start Pandrel again, connect and resume from the device's own count.`
    : `The wallpaper ${name} is being sent (${where}). Quitting now stops the upload; the device keeps its old wallpaper until the picture is sent again.`;
}

/**
 * Where an update of a `size`-byte file can go on from, given the device's status: it holds part
 * of an update of just that size (all it can confirm of the file), else null.
 */
export function resumableFrom(status: OtaReply, size: number): number | null {
  if (status.kind !== "status" || status.transfer !== "firmware") return null;
  return size > 0 && status.expected === size && status.received > 0 && status.received < size ? status.received : null;
}

/** A chunk size to suggest when the link refused one of `size` bytes. */
export function smallerChunk(size: number): number {
  return size > 244 ? 244 : size > 180 ? 180 : 20;
}

class Stop extends Error {
  /** linkLost: the link went, and the update can resume once it is back. */
  constructor(
    message: string,
    readonly linkLost = false,
  ) {
    super(message);
  }
}

export class Upload {
  private check: AckCheck;
  private fault: string | null = null;
  private checking = false;
  private cancelled = false;
  private waiters = new Set<(reply: OtaReply | null) => void>();

  /** `shownAck`: where a resume starts counting until the device says where it stands. */
  constructor(
    private readonly image: Uint8Array,
    private readonly chunkSize: number,
    private readonly io: UpdateIo,
    private readonly limits: UpdateLimits = UPDATE_LIMITS,
    shownAck = 0,
    private readonly frames: TransferFrames = FIRMWARE_FRAMES,
  ) {
    this.check = new AckCheck(shownAck);
    this.what = frames.kind === "firmware" ? "update" : "wallpaper upload";
  }

  /** "update" or "wallpaper upload", for the messages. */
  private readonly what: string;

  get acked(): number {
    return this.check.lastAck;
  }

  cancel() {
    this.cancelled = true;
  }

  /** Every notification on "ota", as it comes. */
  reply(bytes: Uint8Array) {
    const reply = parseOtaReply(bytes);
    if (this.checking && reply.kind === "ack" && this.fault === null) this.fault = this.check.acknowledge(reply.count);
    for (const wake of [...this.waiters]) wake(reply);
  }

  /** Sends the image from the start, or resumes it from the device's own count. */
  async run(resume: boolean): Promise<UpdateOutcome> {
    try {
      await this.send(resume);
      return { state: "done" };
    } catch (error) {
      if (!(error instanceof Stop)) throw error;
      if (error.message === "cancelled") return { state: "cancelled" };
      return { state: error.linkLost ? "interrupted" : "failed", why: error.message };
    } finally {
      this.checking = false;
    }
  }

  private async send(resume: boolean) {
    const total = this.image.length;
    const { writesInFlight, ackWindow } = this.limits;
    // The answer can come before the write's own completion: listen first. Any status answers a
    // query; the start's is the one with this image's size (a query from elsewhere, such as the
    // console's link check, can be answered in between).
    let other: (OtaReply & { kind: "status" }) | null = null;
    const kind = this.frames.kind;
    const what = this.what;
    const statusReply = this.waitFor((r) => {
      if (r?.kind !== "status" || r.transfer !== kind) return null;
      if (resume || r.expected === total) return r;
      other = r;
      return null;
    });
    await this.written(resume ? this.frames.query : this.frames.start(total), `the start of the ${what}`);
    const status = (await statusReply) ?? other;
    if (!status) throw new Stop(`the device did not answer the start of the ${what}: it may not speak this protocol`);
    if (status.expected !== total) {
      throw new Stop(
        resume
          ? `the device no longer holds this ${what} (it was restarted or another transfer began): start again`
          : status.expected === 0
            ? `the device refused a ${what} of ${fmt(total)} bytes`
            : `the device expects ${fmt(status.expected)} bytes, not ${fmt(total)}`,
      );
    }
    const from = resume ? status.received : 0;
    if (from > total) throw new Stop(`the device says it received ${fmt(from)} bytes of a ${fmt(total)}-byte image`);
    this.check = new AckCheck(from);
    this.checking = true;
    let sent = from;
    this.io.progress(sent, from);

    // A few writes in flight at once: the module hands them to the device in call order, and the
    // round trips overlap.
    const inFlight: { offset: number; length: number; done: Promise<WriteOutcome> }[] = [];
    const settleOldest = async () => {
      const oldest = inFlight.shift()!;
      const outcome = await oldest.done;
      if (outcome.ok) return;
      // A link that takes a small write but not this chunk carries less than the chunk size.
      const small = await this.io.write(this.frames.query);
      const refused = outcome.refused ?? (small.ok ? null : small.refused);
      if (small.ok) {
        throw new Stop(
          `the link refused a ${fmt(oldest.length)}-byte chunk${refused ? ` (${describeRefusal(refused)})` : ""} while it takes small writes: that is more than this link carries. Try a chunk size of ${smallerChunk(oldest.length)} bytes or fewer`,
        );
      }
      // The device answered with a refusal: it is there, and refuses this transfer.
      if (refused !== null) throw new Stop(`the device refused the write at byte ${fmt(oldest.offset)}: ${describeRefusal(refused)}`);
      throw new Stop(`a write to ota failed at byte ${fmt(oldest.offset)}`, true);
    };
    for (const chunk of dataWrites(this.image, this.chunkSize, from)) {
      if (this.cancelled) throw new Stop("cancelled");
      if (inFlight.length >= writesInFlight) await settleOldest();
      if (this.check.outstanding >= ackWindow) {
        const caughtUp = await this.waitFor(() => (this.fault !== null || this.check.outstanding < ackWindow ? true : null));
        if (!caughtUp) throw new Stop(`the device stopped acknowledging at ${fmt(this.check.lastAck)} bytes`, true);
      }
      if (this.fault !== null) throw new Stop(this.fault);
      // Owed before the write completes: the device's acknowledgement can come first.
      this.check.wrote(chunk.data.length);
      inFlight.push({ offset: chunk.offset, length: chunk.data.length, done: this.io.write(chunk.data) });
      sent += chunk.data.length;
      this.io.progress(sent, this.check.lastAck);
    }
    while (inFlight.length > 0) await settleOldest();
    const allAcked = await this.waitFor(() => (this.fault !== null || this.check.outstanding === 0 ? true : null));
    if (this.fault !== null) throw new Stop(this.fault);
    if (!allAcked) throw new Stop(`the device acknowledged only ${fmt(this.check.lastAck)} of ${fmt(total)} bytes`);
    this.io.progress(sent, this.check.lastAck);

    const resultReply = this.waitFor((r) => (r?.kind === "result" && r.transfer === kind ? r : null));
    await this.written(this.frames.end(this.image), `the end of the ${what}`);
    const result = await resultReply;
    if (!result) throw new Stop(`the device did not answer the end of the ${what}, so it has not confirmed the image`);
    if (result.outcome !== "success" || result.received !== total || result.expected !== total) {
      const verdict = result.outcome === "mismatch" ? "a size mismatch" : result.outcome === "badChecksum" ? "a checksum that does not match what was sent" : "no success";
      throw new Stop(`the device reports ${verdict}: it received ${fmt(result.received)} of ${fmt(result.expected)} bytes, and ${fmt(total)} were sent`);
    }
  }

  /** A control frame written; a refusal stops the transfer as a failure, no answer as a lost link. */
  private async written(bytes: Uint8Array, what: string) {
    const outcome = await this.io.write(bytes);
    if (outcome.ok) return;
    if (outcome.refused !== null) throw new Stop(`the device refused ${what}: ${describeRefusal(outcome.refused)}`);
    throw new Stop(`the device did not take ${what}`, true);
  }

  /** The first value `match` gives (tried at once and on every reply), or null after the limit. */
  private waitFor<T>(match: (reply: OtaReply | null) => T | null): Promise<T | null> {
    const now = match(null);
    if (now !== null) return Promise.resolve(now);
    return new Promise((resolve) => {
      const done = (value: T | null) => {
        clearTimeout(timer);
        this.waiters.delete(wake);
        resolve(value);
      };
      const wake = (reply: OtaReply | null) => {
        const value = match(reply);
        if (value !== null) done(value);
      };
      const timer = setTimeout(() => done(null), this.limits.replyMs);
      this.waiters.add(wake);
    });
  }
}
