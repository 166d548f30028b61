// QuorloPlatform: settings store, bundled fonts, keep-awake and file choosers. It emits no events.
// Binary data crosses as standard Base64 text.

/** Result of pickTextFile: the file's bytes taken as UTF-8 text. */
export interface PickedTextFile {
  /** The file name, without its folder. */
  name: string;
  text: string;
}

/** Result of pickBinaryFile (firmware images, "*.bin"). */
export interface PickedBinaryFile {
  /** The whole file as Base64 text. */
  base64: string;
  name: string;
}

/** Result of pickWallpaperRgba240x112. */
export interface PickedWallpaper {
  /**
   * 240 × 112 pixels, rows top to bottom, 4 bytes per pixel in R, G, B, A order, alpha
   * premultiplied, sRGB: 107,520 bytes as Base64 text.
   */
  base64Rgba: string;
  name: string;
}

export interface QuorloPlatform {
  /** The stored text of the key, or null when the key has none or it cannot be read. */
  storageGet(key: string): Promise<string | null>;
  /** Stores the text under the key; resolves null also when nothing could be written. */
  storageSet(key: string, value: string): Promise<null>;
  /** The bytes of Fonts/<name>.fnt1 as Base64 text, or null when it cannot be read. */
  readBundledFont(name: string): Promise<string | null>;
  /** true keeps the display and the system awake until called with false. */
  setKeepScreenOn(on: boolean): Promise<null>;
  /** Shows a file chooser; null when the user cancels or the file cannot be read. */
  pickTextFile(): Promise<PickedTextFile | null>;
  /** Shows a file chooser for a firmware binary; null when the user cancels. */
  pickBinaryFile(): Promise<PickedBinaryFile | null>;
  /**
   * Shows an image chooser and converts the image (scaled to cover, centre-cropped). Null when
   * the user cancels; rejects with the platform's message when the image cannot be converted.
   */
  pickWallpaperRgba240x112(): Promise<PickedWallpaper | null>;
}
