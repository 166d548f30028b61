// QuorloPlatform: settings store, bundled fonts, keep-awake and file choosers. It emits no events.
// Binary data crosses as standard Base64 text.

/** Result of pickTextFile: the file's bytes taken as UTF-8 text. */
export interface PickedTextFile {
  /** The file name, without its folder. */
  name: string;
  /**
   * The whole file as UTF-8 text, ill-formed bytes replaced by U+FFFD; "" when the chosen file
   * cannot be read (gone, a folder, no permission).
   */
  text: string;
}

/** Result of pickBinaryFile (firmware images, "*.bin"). */
export interface PickedBinaryFile {
  /** The whole file as Base64 text; "" when the chosen file cannot be read. */
  base64: string;
  /** The file name, without its folder. */
  name: string;
}

/** Result of pickWallpaperRgba240x112. */
export interface PickedWallpaper {
  /**
   * 240 × 112 pixels, rows top to bottom, 4 bytes per pixel in R, G, B, A order, alpha
   * premultiplied, sRGB: 107,520 bytes as Base64 text.
   */
  base64Rgba: string;
  /** The image's file name, without its folder. */
  name: string;
}

/**
 * Every method resolves; only pickWallpaperRgba240x112 rejects (a ModuleError, code
 * "EUNSPECIFIED").
 */
export interface QuorloPlatform {
  /**
   * The stored text of the key, or null when the key has none or it cannot be read. Keys are
   * stored by a file name in which every character but ASCII letters, digits, "_" and "-" becomes
   * "_": "a.b" and "a_b" name the same entry.
   */
  storageGet(key: string): Promise<string | null>;
  /** Replaces the key's text as a whole; resolves null also when nothing could be written. */
  storageSet(key: string, value: string): Promise<null>;
  /**
   * The bytes of Fonts/<name>.fnt1 beside the program as Base64 text; null when it cannot be read
   * or the name leads out of that folder ("..", a leading "/" or "\\", a ":").
   */
  readBundledFont(name: string): Promise<string | null>;
  /**
   * true asks the desktop to keep the display and the system awake until called with false;
   * resolves null at once, whether or not a service is there to honour it.
   */
  setKeepScreenOn(on: boolean): Promise<null>;
  /**
   * Shows a text file chooser. Null when the user cancels or no chooser can be shown; a file that
   * cannot be read gives its name with text "".
   */
  pickTextFile(): Promise<PickedTextFile | null>;
  /**
   * Shows a file chooser for a firmware binary. Null when the user cancels or no chooser can be
   * shown; a file that cannot be read gives its name with base64 "".
   */
  pickBinaryFile(): Promise<PickedBinaryFile | null>;
  /**
   * Shows an image chooser and converts the image (scaled to cover, centre-cropped). Null when
   * the user cancels or no chooser can be shown; rejects with the platform's message when the
   * file cannot be read or converted (and with "Promise destroyed." when the application is
   * started again before the conversion ends).
   */
  pickWallpaperRgba240x112(): Promise<PickedWallpaper | null>;
}
