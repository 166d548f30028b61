// QuorloBle: the Bluetooth LE link to a Q5, as JavaScript sees it.
// Binary data crosses as standard Base64 text (RFC 4648 alphabet, "=" padding).

/** The three channels a Q5 link binds by characteristic short code. */
export type Channel =
  | "rxtx" // 0x1F1F: commands out, replies in
  | "ota" // 0x331F: firmware-update data out, acknowledgements in
  | "battery"; // 0x2A19: battery level notifications

/** "onScanResult": one accepted advertisement (name starting "QL_Q5" or "QL-Q5"). */
export interface ScanResultEvent {
  /** The Bluetooth address as upper-case hexadecimal, at least 12 digits, no separators. */
  id: string;
  /** The advertised local name, prefix included. */
  name: string;
  /** Received signal strength in dBm. */
  rssi: number;
}

/**
 * "onConnectionState": after a connect whose discovery ran to the end ("connected" tells whether
 * "rxtx" is bound) and on every disconnect ("connected" false). A link the device drops by itself
 * is not reported.
 */
export interface ConnectionStateEvent {
  connected: boolean;
  /** The id as passed to the last connect that opened a device; "" before any. */
  id: string;
  /** The advertised name, else the system's name for the device; "" before any. */
  name: string;
}

/** "onNotify": one notified value, whole. */
export interface NotifyEvent {
  channel: Channel;
  /** The value as Base64 text; "" for a value of zero bytes. */
  base64: string;
}

/** "onLog": registered, never emitted. */
export type LogEvent = Record<string, unknown>;

/** Event name to payload, for typed listeners. */
export interface QuorloBleEvents {
  onScanResult: ScanResultEvent;
  onConnectionState: ConnectionStateEvent;
  onNotify: NotifyEvent;
  onLog: LogEvent;
}

export type QuorloBleEventName = keyof QuorloBleEvents;

export interface QuorloBle {
  /** Starts (or restarts) scanning. Rejects with the platform's message when scanning cannot start. */
  startScan(): Promise<null>;
  /** Stops scanning; never rejects. Devices seen so far stay connectable by id. */
  stopScan(): Promise<null>;
  /**
   * Opens the device by scanned id or by hexadecimal address text, binds and subscribes its
   * channels. Resolves true when "rxtx" is bound, false on every failure; never rejects.
   */
  connect(id: string): Promise<boolean>;
  /** Closes the device and emits "onConnectionState" with "connected" false; never rejects. */
  disconnect(): Promise<null>;
  /** Accepted and ignored; never rejects. */
  setHighPriority(flag: boolean): Promise<null>;
  /**
   * Writes one value to "rxtx": with response when withResponse is true, else without (the
   * default). Resolves whether the write succeeded; invalid Base64 resolves false.
   */
  writeRxTx(base64: string, withResponse?: boolean): Promise<boolean>;
  /** Writes one value to "ota", always with response. Resolves whether the write succeeded. */
  writeOta(base64: string): Promise<boolean>;
}
