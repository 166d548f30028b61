// The wallpaper as the platform module delivers it (240 × 112, RGBA, premultiplied alpha) turned
// into what a canvas takes (straight alpha).
import { base64ToBytes } from "./bytes";
import { crc32 } from "./ota";

export const WALLPAPER_WIDTH = 240;
export const WALLPAPER_HEIGHT = 112;
export const WALLPAPER_BYTES = WALLPAPER_WIDTH * WALLPAPER_HEIGHT * 4;

/** Canvas ImageData holds straight alpha; undo the premultiplication, rounding to nearest. */
export function unpremultiply(rgba: Uint8Array): Uint8ClampedArray<ArrayBuffer> {
  const out = new Uint8ClampedArray(rgba.length);
  for (let i = 0; i + 3 < rgba.length; i += 4) {
    const a = rgba[i + 3];
    out[i + 3] = a;
    if (a === 255) {
      out[i] = rgba[i];
      out[i + 1] = rgba[i + 1];
      out[i + 2] = rgba[i + 2];
    } else if (a !== 0) {
      // The clamped array caps values that premultiplied data cannot hold (colour above alpha).
      out[i] = Math.round((rgba[i] * 255) / a);
      out[i + 1] = Math.round((rgba[i + 1] * 255) / a);
      out[i + 2] = Math.round((rgba[i + 2] * 255) / a);
    }
  }
  return out;
}

/** The canvas pixels of a wallpaper result; throws when the data is not 240 × 112 RGBA. */
export function wallpaperPixels(base64Rgba: string): Uint8ClampedArray<ArrayBuffer> {
  const bytes = base64ToBytes(base64Rgba);
  if (bytes.length !== WALLPAPER_BYTES) {
    throw new Error(`The wallpaper has ${bytes.length} bytes; a 240 × 112 RGBA picture has ${WALLPAPER_BYTES}.`);
  }
  return unpremultiply(bytes);
}

/** The last wallpaper a device confirmed, as the console keeps it to show after a restart. */
export interface SentWallpaper {
  deviceId: string;
  name: string;
  base64Rgba: string;
}

/** The kept wallpaper from its stored text; null when there is none or it cannot be read. */
export function parseSentWallpaper(text: string | null): SentWallpaper | null {
  if (!text) return null;
  try {
    const { deviceId, name, base64Rgba } = JSON.parse(text) as Record<string, unknown>;
    if (typeof deviceId !== "string" || typeof name !== "string" || typeof base64Rgba !== "string") return null;
    return base64ToBytes(base64Rgba).length === WALLPAPER_BYTES ? { deviceId, name, base64Rgba } : null;
  } catch {
    return null;
  }
}

/**
 * What the device's answer about the wallpaper it shows means, given the one this console last
 * saw it confirm: that one (its CRC-32 matches), another, or none.
 */
export function shownWallpaper(held: { size: number; crc: number }, kept: SentWallpaper | null, deviceId: string): "kept" | "other" | "none" {
  if (held.size === 0) return "none";
  return kept && kept.deviceId === deviceId && held.size === WALLPAPER_BYTES && crc32(base64ToBytes(kept.base64Rgba)) === held.crc ? "kept" : "other";
}
