// The console's settings, one store key each, kept as text.
import { DEFAULT_CHUNK_SIZE, parseChunkSize } from "./firmware";
import { parseKnown, type SeenDevice } from "./known";

export interface KnownDevice {
  id: string;
  name: string;
}

export interface Settings {
  lastDevice: KnownDevice | null;
  chunkSize: number;
  keepAwake: boolean;
  /** Reconnect by itself, with back-off, when the link is lost. */
  autoReconnect: boolean;
  /** The devices connected before, newest first. */
  knownDevices: SeenDevice[];
}

export type SettingKey = keyof Settings;
export const SETTING_KEYS: readonly SettingKey[] = ["lastDevice", "chunkSize", "keepAwake", "autoReconnect", "knownDevices"];
export const SETTING_LABELS: Record<SettingKey, string> = {
  lastDevice: "last device",
  chunkSize: "chunk size",
  keepAwake: "keep-awake",
  autoReconnect: "reconnect by itself",
  knownDevices: "known devices",
};

export const DEFAULT_SETTINGS: Settings = { lastDevice: null, chunkSize: DEFAULT_CHUNK_SIZE, keepAwake: false, autoReconnect: false, knownDevices: [] };

function parseDevice(text: string): KnownDevice | null {
  try {
    const value: unknown = JSON.parse(text);
    if (typeof value !== "object" || value === null) return null;
    const { id, name } = value as Record<string, unknown>;
    return typeof id === "string" && id !== "" ? { id, name: typeof name === "string" ? name : "" } : null;
  } catch {
    return null;
  }
}

function parseSize(text: string): number {
  try {
    return parseChunkSize(text);
  } catch {
    return DEFAULT_CHUNK_SIZE;
  }
}

/**
 * Settings from the stored texts (null: never stored). A value that cannot be read, for example a
 * file edited by hand, gives that setting's default rather than stopping the start.
 */
export function parseSettings(stored: Record<SettingKey, string | null>): Settings {
  return {
    lastDevice: stored.lastDevice === null ? null : parseDevice(stored.lastDevice),
    chunkSize: stored.chunkSize === null ? DEFAULT_CHUNK_SIZE : parseSize(stored.chunkSize),
    keepAwake: stored.keepAwake === "true",
    autoReconnect: stored.autoReconnect === "true",
    knownDevices: stored.knownDevices === null ? [] : parseKnown(stored.knownDevices),
  };
}

export function serializeSetting<K extends SettingKey>(key: K, value: Settings[K]): string {
  switch (key) {
    case "lastDevice":
      return value === null ? "" : JSON.stringify(value);
    case "chunkSize":
      return String(value);
    case "knownDevices":
      return JSON.stringify(value);
    default:
      return value ? "true" : "false";
  }
}
