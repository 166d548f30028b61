// The simulated Q5's firmware-update protocol on "ota" (sim/README.md), and the check of every
// acknowledgement against what was sent.

/** Control frames begin with "Q5UP" and have an exact length; every other write is data. */
const MAGIC = [0x51, 0x35, 0x55, 0x50];
const OP = { start: 0x01, end: 0x02, query: 0x03, status: 0x81, result: 0x82 } as const;

function frame(op: number, tail: number[] = []): Uint8Array {
  return Uint8Array.from([...MAGIC, op, ...tail]);
}

function u32(n: number): number[] {
  return [n & 255, (n >>> 8) & 255, (n >>> 16) & 255, (n >>> 24) & 255];
}

function u32At(bytes: Uint8Array, at: number): number {
  return (bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (bytes[at + 3] << 24)) >>> 0;
}

function hasMagic(bytes: Uint8Array): boolean {
  return bytes.length >= MAGIC.length && MAGIC.every((b, i) => bytes[i] === b);
}

export const startFrame = (size: number) => frame(OP.start, u32(size));
export const END_FRAME = frame(OP.end);
export const QUERY_FRAME = frame(OP.query);

/** Whether the device would take these bytes as a control frame rather than as data. */
export function isControlFrame(bytes: Uint8Array): boolean {
  if (!hasMagic(bytes)) return false;
  return (bytes[4] === OP.start && bytes.length === 9) || ((bytes[4] === OP.end || bytes[4] === OP.query) && bytes.length === 5);
}

export type OtaReply =
  | { kind: "ack"; count: number }
  /** expected 0: no update open on the device. */
  | { kind: "status"; expected: number; received: number }
  | { kind: "result"; outcome: "success" | "mismatch" | "notStarted" | "unknown"; expected: number; received: number }
  | { kind: "other" };

export function parseOtaReply(bytes: Uint8Array): OtaReply {
  if (bytes.length === 4) return { kind: "ack", count: u32At(bytes, 0) };
  if (hasMagic(bytes) && bytes[4] === OP.status && bytes.length === 13) {
    return { kind: "status", expected: u32At(bytes, 5), received: u32At(bytes, 9) };
  }
  if (hasMagic(bytes) && bytes[4] === OP.result && bytes.length === 14) {
    const outcome = (["success", "mismatch", "notStarted"] as const)[bytes[5]] ?? "unknown";
    return { kind: "result", outcome, expected: u32At(bytes, 6), received: u32At(bytes, 10) };
  }
  return { kind: "other" };
}

const n = (count: number) => count.toLocaleString("en-US");

/** A short reading of a reply for the log. */
export function describeOtaReply(reply: OtaReply): string | undefined {
  switch (reply.kind) {
    case "ack":
      return `${n(reply.count)} bytes acknowledged`;
    case "status":
      return reply.expected === 0 ? "status: no update open" : `status: ${n(reply.received)} of ${n(reply.expected)} bytes received`;
    case "result":
      return `end: ${reply.outcome === "success" ? "success" : reply.outcome === "mismatch" ? "size mismatch" : reply.outcome === "notStarted" ? "no update open" : "unknown result"}, ${n(reply.received)} of ${n(reply.expected)} bytes`;
    default:
      return undefined;
  }
}

/**
 * The data writes of an image from `from` on, at most `chunkSize` bytes each. A chunk that would
 * read as a control frame goes as two writes, so that firmware can never steer the device.
 */
export function* dataWrites(image: Uint8Array, chunkSize: number, from = 0): Generator<{ offset: number; data: Uint8Array }> {
  if (!Number.isInteger(chunkSize) || chunkSize < 1) throw new RangeError("chunk size must be a positive integer");
  for (let offset = from; offset < image.length; ) {
    const data = image.subarray(offset, Math.min(offset + chunkSize, image.length));
    const piece = isControlFrame(data) ? data.subarray(0, 1) : data;
    yield { offset, data: piece };
    offset += piece.length;
  }
}

/**
 * The running counts the device must acknowledge, in the order the data went out. Each
 * acknowledgement must be one of the counts still owed: a lost notification is forgiven, a count
 * that was never sent is not.
 */
export class AckCheck {
  private owed: number[] = [];
  private sent: number;
  lastAck: number;

  constructor(startCount = 0) {
    this.sent = startCount;
    this.lastAck = startCount;
  }

  /** A data write of `length` bytes went out. */
  wrote(length: number) {
    this.sent += length;
    this.owed.push(this.sent);
  }

  /** How many data writes are still unacknowledged. */
  get outstanding(): number {
    return this.owed.length;
  }

  /** Checks one acknowledgement; returns what is wrong with it, or null. */
  acknowledge(count: number): string | null {
    const at = this.owed.indexOf(count);
    if (at < 0) {
      return `the device acknowledged ${count.toLocaleString("en-US")} bytes where ${this.sent.toLocaleString("en-US")} had been sent${
        this.owed.length ? ` (the next count owed was ${this.owed[0].toLocaleString("en-US")})` : ""
      }`;
    }
    this.owed.splice(0, at + 1);
    this.lastAck = count;
    return null;
  }
}
