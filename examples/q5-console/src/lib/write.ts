// How one write to the device went. A write can fail because the link is gone, or because the
// device (or the platform) refused it while the link stood: only the first is a lost link.

export type WriteOutcome =
  | { ok: true }
  /** refused: the platform's own words for the refusal; null when it said nothing (the link may be gone). */
  | { ok: false; refused: string | null };

export const WRITTEN: WriteOutcome = { ok: true };
export const NOT_WRITTEN: WriteOutcome = { ok: false, refused: null };

/** The ATT error code a platform message names ("… ATT error: 0x80"), if any. */
export function attCode(message: string): string | null {
  const found = /ATT error:?\s*(0x[0-9a-f]{1,2})\b/i.exec(message);
  return found ? `0x${found[1].slice(2).toUpperCase().padStart(2, "0")}` : null;
}

/** A refusal as the console says it: the ATT code first where the platform names one. */
export function describeRefusal(message: string): string {
  const code = attCode(message);
  return code ? `ATT error ${code} (${message.replace(/[.\s]+$/, "")})` : message.replace(/[.\s]+$/, "");
}
