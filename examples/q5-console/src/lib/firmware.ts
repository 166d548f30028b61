// Firmware transfer arithmetic: chunk sizes, chunk boundaries, progress, speed and the device's
// acknowledgements.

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

/** The chunks of an image in order; the last one may be shorter. */
export function* chunks(image: Uint8Array, chunkSize: number): Generator<{ offset: number; data: Uint8Array }> {
  if (!Number.isInteger(chunkSize) || chunkSize < 1) throw new RangeError("chunk size must be a positive integer");
  for (let offset = 0; offset < image.length; offset += chunkSize) {
    yield { offset, data: image.subarray(offset, Math.min(offset + chunkSize, image.length)) };
  }
}

export function chunkCount(length: number, chunkSize: number): number {
  return Math.ceil(length / chunkSize);
}

export interface TransferStats {
  /** 0 to 100. */
  percent: number;
  bytesPerSecond: number;
  /** Seconds left at the current speed, or null while no speed is known. */
  secondsLeft: number | null;
}

export function transferStats(sent: number, total: number, elapsedMs: number): TransferStats {
  const percent = total === 0 ? 100 : Math.min(100, (sent / total) * 100);
  const bytesPerSecond = elapsedMs > 0 ? (sent * 1000) / elapsedMs : 0;
  const secondsLeft = bytesPerSecond > 0 ? (total - sent) / bytesPerSecond : null;
  return { percent, bytesPerSecond, secondsLeft };
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / (1024 * 1024)).toFixed(2)} MiB`;
}

export function formatSpeed(bytesPerSecond: number): string {
  return `${formatBytes(Math.round(bytesPerSecond))}/s`;
}

/**
 * The running byte count the device acknowledges on "ota": an unsigned little-endian integer of
 * one to four bytes. Any other length is not a count.
 */
export function parseAck(value: Uint8Array): number | null {
  if (value.length < 1 || value.length > 4) return null;
  let n = 0;
  for (let i = value.length - 1; i >= 0; i--) n = n * 256 + value[i];
  return n;
}
