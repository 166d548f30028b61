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
 * is not reported here: "onLinkLost" reports it.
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

/** "onLinkLost": the connected device's link dropped without a disconnect being asked for. */
export interface LinkLostEvent {
  /** The id as passed to the connect that opened the device. */
  id: string;
}

/** "onWriteError": a write to a bound channel that the device or the platform refused. */
export interface WriteErrorEvent {
  channel: Channel;
  /** The platform's own message (for an ATT error it names the code, e.g. "... ATT error: 0x80"). */
  message: string;
}

/**
 * "onScanStopped": a running scan that the platform ended by itself (the radio switched off, the
 * adapter removed, the Bluetooth service gone). Scanning stays off: a later startScan starts it
 * again (and rejects while the radio is off). Not sent for a stopScan.
 */
export interface ScanStoppedEvent {
  /** The platform's own words, e.g. "The Bluetooth adapter hci0 was powered off." */
  message: string;
}

/** "onLog": registered, never emitted (Pandrel's own log is G_MESSAGES_DEBUG's). */
export type LogEvent = Record<string, unknown>;

/** Event name to payload, for typed listeners. */
export interface QuorloBleEvents {
  onScanResult: ScanResultEvent;
  onConnectionState: ConnectionStateEvent;
  onNotify: NotifyEvent;
  onLinkLost: LinkLostEvent;
  onWriteError: WriteErrorEvent;
  onScanStopped: ScanStoppedEvent;
  onLog: LogEvent;
}

export type QuorloBleEventName = keyof QuorloBleEvents;

/**
 * Arguments are coerced as the host reads them: a missing or non-text id is "", a missing flag
 * false. Only startScan rejects (a ModuleError, code "EUNSPECIFIED"); every other method resolves.
 */
export interface QuorloBle {
  /**
   * Starts scanning (again, if it runs); every accepted advertisement then emits "onScanResult",
   * until stopScan or an "onScanStopped".
   * Resolves once the platform has started; rejects with the platform's message when scanning
   * cannot start (no adapter, powered off, BlueZ absent).
   */
  startScan(): Promise<null>;
  /** Stops scanning; never rejects. Devices seen so far stay connectable by id. */
  stopScan(): Promise<null>;
  /**
   * Replaces the current connection: opens the device by scanned id or by hexadecimal address
   * text, binds and subscribes its channels, emits "onConnectionState" and resolves true when
   * "rxtx" is bound. Resolves false, with no event, when the id is neither, the device cannot be
   * opened, its services cannot be read, a later connect overtook it, or the platform fails;
   * never rejects.
   */
  connect(id: string): Promise<boolean>;
  /**
   * Closes the device and emits "onConnectionState" with "connected" false and the last device's
   * id and name ("" before any), also when nothing was connected; never rejects.
   */
  disconnect(): Promise<null>;
  /** Accepted and ignored; never rejects. */
  setHighPriority(flag: boolean): Promise<null>;
  /**
   * Writes one value to "rxtx": with response when withResponse is true, else without (the
   * default). Resolves whether the write succeeded: false when "rxtx" is not bound, the text is not
   * Base64 or the device refuses; never rejects.
   */
  writeRxTx(base64: string, withResponse?: boolean): Promise<boolean>;
  /**
   * Writes one value to "ota", always with response. Resolves whether the write succeeded: false
   * when "ota" is not bound, the text is not Base64 or the device refuses; never rejects.
   */
  writeOta(base64: string): Promise<boolean>;
}
