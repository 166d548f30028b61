// The devices connected before: name, address and when last seen, newest first.

export interface SeenDevice {
  id: string;
  name: string;
  /** Milliseconds since the epoch. */
  lastSeen: number;
}

export const KNOWN_LIMIT = 20;

/** The list with `device` seen at `now`: one entry per address, newest first, the oldest let go. */
export function seen(list: readonly SeenDevice[], device: { id: string; name: string }, now: number): SeenDevice[] {
  const before = list.find((d) => d.id === device.id);
  // A typed address is not a name: the name known before stays.
  const entry = { id: device.id, name: device.name || before?.name || "", lastSeen: now };
  return [entry, ...list.filter((d) => d.id !== device.id)].slice(0, KNOWN_LIMIT);
}

/** The stored list; what cannot be read is left out. */
export function parseKnown(text: string): SeenDevice[] {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  const devices: SeenDevice[] = [];
  for (const item of value) {
    const { id, name, lastSeen } = (item ?? {}) as Record<string, unknown>;
    if (typeof id === "string" && /^[0-9A-F]{12,16}$/.test(id) && typeof lastSeen === "number" && Number.isFinite(lastSeen) && !devices.some((d) => d.id === id)) {
      devices.push({ id, name: typeof name === "string" ? name : "", lastSeen });
    }
  }
  return devices.sort((a, b) => b.lastSeen - a.lastSeen).slice(0, KNOWN_LIMIT);
}
