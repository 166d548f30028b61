// Compiled by `tsc --noEmit` only: the declarations must refuse the usual mistakes.
import type { DeviceEventEmitter, QuorloBle, QuorloPlatform } from "../types";

export async function misuse(ble: QuorloBle, platform: QuorloPlatform, emitter: DeviceEventEmitter) {
  // @ts-expect-error data crosses as Base64 text, not bytes
  await ble.writeOta(new Uint8Array(4));
  // @ts-expect-error connect resolves a boolean, never a device object
  (await ble.connect("C0FFEE001234")).name;
  // @ts-expect-error a stored value may be missing
  (await platform.storageGet("chunkSize")).trim();
  // @ts-expect-error the chooser resolves null on cancel
  (await platform.pickWallpaperRgba240x112()).base64Rgba;
  // @ts-expect-error there is no such event
  emitter.addListener("onNotification", () => {});
  emitter.addListener("onNotify", (event) => {
    // @ts-expect-error channels are "rxtx", "ota" and "battery"
    if (event.channel === "battery-level") return;
  });
  emitter.addListener("onScanResult", (event) => {
    // @ts-expect-error rssi is a number
    event.rssi.toUpperCase();
  });
}
