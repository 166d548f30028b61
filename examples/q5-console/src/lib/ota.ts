// The simulated Q5's transfers on "ota" (sim/README.md): the firmware update and the wallpaper
// upload share its frames, each with ops of its own, and the check of every acknowledgement.

/** Control frames begin with "Q5UP" and have an exact length; every other write is data. */
const MAGIC = [0x51, 0x35, 0x55, 0x50];
const OP = { start: 0x01, end: 0x02, query: 0x03, version: 0x04, status: 0x81, result: 0x82, versionReply: 0x84 } as const;
const WALLPAPER_OP = { start: 0x11, end: 0x12, query: 0x13, held: 0x14, status: 0x91, result: 0x92, heldReply: 0x94 } as const;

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
/** Asks the device its firmware version; changes nothing. */
export const VERSION_FRAME = frame(OP.version);
/** Asks the device which wallpaper it shows (its size and CRC-32); changes nothing. */
export const WALLPAPER_HELD_FRAME = frame(WALLPAPER_OP.held);

/** A CRC-32 as people compare them: 0x1A2B3C4D. */
export function crcText(crc: number): string {
  return `0x${crc.toString(16).toUpperCase().padStart(8, "0")}`;
}

/** CRC-32 as zlib and PNG compute it: the wallpaper's end carries it. */
export function crc32(bytes: Uint8Array): number {
  let crc = 0xffffffff;
  for (const b of bytes) {
    crc ^= b;
    for (let bit = 0; bit < 8; bit++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

export type TransferKind = "firmware" | "wallpaper";

/** The control frames of one kind of transfer. */
export interface TransferFrames {
  kind: TransferKind;
  start(size: number): Uint8Array;
  query: Uint8Array;
  /** The end, which for a wallpaper carries the checksum of everything sent. */
  end(image: Uint8Array): Uint8Array;
}

export const FIRMWARE_FRAMES: TransferFrames = { kind: "firmware", start: startFrame, query: QUERY_FRAME, end: () => END_FRAME };
export const WALLPAPER_FRAMES: TransferFrames = {
  kind: "wallpaper",
  start: (size) => frame(WALLPAPER_OP.start, u32(size)),
  query: frame(WALLPAPER_OP.query),
  end: (image) => frame(WALLPAPER_OP.end, u32(crc32(image))),
};

/** Whether the device would take these bytes as a control frame rather than as data. */
export function isControlFrame(bytes: Uint8Array): boolean {
  if (!hasMagic(bytes)) return false;
  const op = bytes[4];
  const withNumber = op === OP.start || op === WALLPAPER_OP.start || op === WALLPAPER_OP.end;
  const bare = op === OP.end || op === OP.query || op === OP.version || op === WALLPAPER_OP.query || op === WALLPAPER_OP.held;
  return (withNumber && bytes.length === 9) || (bare && bytes.length === 5);
}

export type OtaReply =
  | { kind: "ack"; count: number }
  /** expected 0: no transfer of this kind open on the device. */
  | { kind: "status"; transfer: TransferKind; expected: number; received: number }
  | { kind: "result"; transfer: TransferKind; outcome: "success" | "mismatch" | "notStarted" | "badChecksum" | "unknown"; expected: number; received: number }
  | { kind: "version"; text: string }
  /** size 0: the device shows no wallpaper of its own. */
  | { kind: "held"; size: number; crc: number }
  | { kind: "other" };

export function parseOtaReply(bytes: Uint8Array): OtaReply {
  if (bytes.length === 4) return { kind: "ack", count: u32At(bytes, 0) };
  if (!hasMagic(bytes)) return { kind: "other" };
  const op = bytes[4];
  if ((op === OP.status || op === WALLPAPER_OP.status) && bytes.length === 13) {
    return { kind: "status", transfer: op === OP.status ? "firmware" : "wallpaper", expected: u32At(bytes, 5), received: u32At(bytes, 9) };
  }
  if ((op === OP.result || op === WALLPAPER_OP.result) && bytes.length === 14) {
    const outcome = (["success", "mismatch", "notStarted", "badChecksum"] as const)[bytes[5]] ?? "unknown";
    return { kind: "result", transfer: op === OP.result ? "firmware" : "wallpaper", outcome, expected: u32At(bytes, 6), received: u32At(bytes, 10) };
  }
  if (op === OP.versionReply && bytes.length >= 6 && bytes.length === 6 + bytes[5]) {
    // Printable ASCII only: it is shown as it came.
    return { kind: "version", text: String.fromCharCode(...bytes.subarray(6)).replace(/[^\x20-\x7e]/g, "?") };
  }
  if (op === WALLPAPER_OP.heldReply && bytes.length === 13) return { kind: "held", size: u32At(bytes, 5), crc: u32At(bytes, 9) };
  return { kind: "other" };
}

const OUTCOME_TEXT = { success: "success", mismatch: "size mismatch", notStarted: "nothing open", badChecksum: "checksum mismatch", unknown: "unknown result" } as const;

const n = (count: number) => count.toLocaleString("en-US");

/** A short reading of a reply for the log. */
export function describeOtaReply(reply: OtaReply): string | undefined {
  switch (reply.kind) {
    case "ack":
      return `${n(reply.count)} bytes acknowledged`;
    case "status": {
      const what = reply.transfer === "firmware" ? "update" : "wallpaper upload";
      return reply.expected === 0 ? `${what} status: none open` : `${what} status: ${n(reply.received)} of ${n(reply.expected)} bytes received`;
    }
    case "result":
      return `${reply.transfer === "firmware" ? "update" : "wallpaper"} end: ${OUTCOME_TEXT[reply.outcome]}, ${n(reply.received)} of ${n(reply.expected)} bytes`;
    case "version":
      return `firmware version ${reply.text}`;
    case "held":
      return reply.size === 0 ? "wallpaper shown: none of its own" : `wallpaper shown: ${n(reply.size)} bytes, CRC-32 ${crcText(reply.crc)}`;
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
