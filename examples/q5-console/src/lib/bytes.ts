// Byte conversions for the console: hex and Base64 text in both directions, and a hex dump.

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const DECODE = new Int16Array(128).fill(-1);
for (let i = 0; i < ALPHABET.length; i++) DECODE[ALPHABET.charCodeAt(i)] = i;

/** Standard Base64 with "=" padding, as the modules read and write it. */
export function bytesToBase64(bytes: Uint8Array): string {
  const parts: string[] = [];
  let line = "";
  let i = 0;
  for (; i + 2 < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    line += ALPHABET[n >> 18] + ALPHABET[(n >> 12) & 63] + ALPHABET[(n >> 6) & 63] + ALPHABET[n & 63];
    // Joining in pieces keeps string building linear for megabyte firmware images.
    if (line.length >= 8192) {
      parts.push(line);
      line = "";
    }
  }
  const rest = bytes.length - i;
  if (rest === 1) {
    const n = bytes[i] << 16;
    line += ALPHABET[n >> 18] + ALPHABET[(n >> 12) & 63] + "==";
  } else if (rest === 2) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    line += ALPHABET[n >> 18] + ALPHABET[(n >> 12) & 63] + ALPHABET[(n >> 6) & 63] + "=";
  }
  parts.push(line);
  return parts.join("");
}

/** Strict standard Base64: length a multiple of 4, padding only at the end, no white space inside. */
export function base64ToBytes(text: string): Uint8Array {
  const s = text.trim();
  if (s.length % 4 !== 0) throw new Error(`Base64 text must have a length divisible by 4 (it has ${s.length} characters).`);
  const padding = s.endsWith("==") ? 2 : s.endsWith("=") ? 1 : 0;
  const out = new Uint8Array((s.length / 4) * 3 - padding);
  let o = 0;
  for (let i = 0; i < s.length; i += 4) {
    let n = 0;
    for (let j = 0; j < 4; j++) {
      const c = s.charCodeAt(i + j);
      const last = i + 4 === s.length;
      if (c === 61 /* = */ && last && j >= 4 - padding) {
        n <<= 6;
        continue;
      }
      const v = c < 128 ? DECODE[c] : -1;
      if (v < 0) throw new Error(`"${s[i + j]}" at position ${i + j + 1} is not a Base64 character.`);
      n = (n << 6) | v;
    }
    out[o++] = n >> 16;
    if (o < out.length) out[o++] = (n >> 8) & 255;
    if (o < out.length) out[o++] = n & 255;
  }
  return out;
}

/**
 * Hex digits in pairs; spaces, commas, colons, dashes and "0x" prefixes between bytes are allowed,
 * so "01 02", "0102", "0x01,0x02" and "01:02" all give the same two bytes.
 */
export function hexToBytes(text: string): Uint8Array {
  const digits = text.replace(/0x/gi, " ").replace(/[\s,:-]+/g, "");
  const bad = digits.match(/[^0-9a-fA-F]/);
  if (bad) throw new Error(`"${bad[0]}" is not a hexadecimal digit.`);
  if (digits.length % 2 !== 0) throw new Error(`Hex text needs an even number of digits (it has ${digits.length}).`);
  const out = new Uint8Array(digits.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(digits.substr(i * 2, 2), 16);
  return out;
}

export function bytesToHex(bytes: Uint8Array, separator = " "): string {
  let s = "";
  for (let i = 0; i < bytes.length; i++) {
    if (i > 0) s += separator;
    s += (bytes[i] < 16 ? "0" : "") + bytes[i].toString(16).toUpperCase();
  }
  return s;
}

/** Printable ASCII as itself, everything else as ".". */
export function bytesToAscii(bytes: Uint8Array): string {
  let s = "";
  for (const b of bytes) s += b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : ".";
  return s;
}

/** Classic hex dump lines: offset, 16 bytes, ASCII. */
export function hexDump(bytes: Uint8Array, maxBytes = bytes.length): string[] {
  const lines: string[] = [];
  const end = Math.min(bytes.length, maxBytes);
  for (let offset = 0; offset < end; offset += 16) {
    const row = bytes.subarray(offset, Math.min(offset + 16, end));
    const hex = bytesToHex(row).padEnd(16 * 3 - 1, " ");
    lines.push(`${offset.toString(16).toUpperCase().padStart(6, "0")}  ${hex}  ${bytesToAscii(row)}`);
  }
  return lines;
}

export type PayloadFormat = "hex" | "base64";

/** The bytes a user typed in the given format, or an error that says what is wrong with them. */
export function parsePayload(text: string, format: PayloadFormat): Uint8Array {
  if (text.trim() === "") throw new Error("Type some data to send first.");
  return format === "hex" ? hexToBytes(text) : base64ToBytes(text);
}
