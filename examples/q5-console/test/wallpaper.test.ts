import assert from "node:assert/strict";
import { test } from "node:test";
import { bytesToBase64 } from "../src/lib/bytes";
import { crc32 } from "../src/lib/ota";
import { parseSentWallpaper, shownWallpaper, unpremultiply, WALLPAPER_BYTES, wallpaperPixels } from "../src/lib/wallpaper";

test("premultiplied pixels become straight alpha for the canvas", () => {
  const cases: [number[], number[]][] = [
    [[10, 20, 30, 255], [10, 20, 30, 255]], // opaque: unchanged
    [[0, 0, 0, 0], [0, 0, 0, 0]], // transparent: stays zero
    [[64, 32, 0, 128], [128, 64, 0, 128]], // half alpha doubles the colour
    [[1, 1, 1, 3], [85, 85, 85, 3]], // rounding to nearest
    [[200, 0, 0, 100], [255, 0, 0, 100]], // colour above alpha is clamped
  ];
  for (const [input, expected] of cases) assert.deepEqual([...unpremultiply(Uint8Array.from(input))], expected, String(input));
});

test("a wallpaper result must be 240 × 112 RGBA", () => {
  const opaque = new Uint8Array(WALLPAPER_BYTES).fill(255);
  const pixels = wallpaperPixels(bytesToBase64(opaque));
  assert.equal(pixels.length, 107_520);
  assert.ok(pixels.every((v) => v === 255));
  assert.throws(() => wallpaperPixels(bytesToBase64(new Uint8Array(WALLPAPER_BYTES - 4))), /107516 bytes; a 240 × 112 RGBA picture has 107520/);
  assert.throws(() => wallpaperPixels("not base64!"), /Base64/);
});

test("the device's answer about its wallpaper: the one kept here only when its checksum and device match", () => {
  const picture = Uint8Array.from({ length: WALLPAPER_BYTES }, (_, i) => i & 255);
  const kept = parseSentWallpaper(JSON.stringify({ deviceId: "C47C8D6A3A7C", name: "sunset.png", base64Rgba: bytesToBase64(picture) }));
  assert.ok(kept);
  const crc = crc32(picture);
  assert.equal(shownWallpaper({ size: WALLPAPER_BYTES, crc }, kept, "C47C8D6A3A7C"), "kept");
  assert.equal(shownWallpaper({ size: WALLPAPER_BYTES, crc: crc ^ 1 }, kept, "C47C8D6A3A7C"), "other");
  assert.equal(shownWallpaper({ size: WALLPAPER_BYTES, crc }, kept, "C47C8D6A3A80"), "other", "another device");
  assert.equal(shownWallpaper({ size: WALLPAPER_BYTES, crc }, null, "C47C8D6A3A7C"), "other");
  assert.equal(shownWallpaper({ size: 0, crc: 0 }, kept, "C47C8D6A3A7C"), "none");
  for (const text of [null, "", "{", '{"deviceId":"A","name":"x","base64Rgba":"AAAA"}', '{"deviceId":1}']) assert.equal(parseSentWallpaper(text), null, String(text));
});
