// The scan list: rows stay where they are. New devices go to the end; the order changes only when
// the person asks for a sort, so a row never moves under the pointer.

export interface SeenDevice {
  id: string;
  name: string;
  rssi: number;
  lastSeen: number;
  advertisements: number;
  /** 0 for the first device seen, 1 for the next, and so on. */
  seenOrder: number;
}

export type SortKey = "seen" | "name" | "signal";

export class ScanList {
  private devices = new Map<string, SeenDevice>();
  private order: string[] = [];
  sortedBy: SortKey = "seen";

  /** One advertisement. */
  update(result: { id: string; name: string; rssi: number }, now: number) {
    const previous = this.devices.get(result.id);
    if (!previous) this.order.push(result.id);
    this.devices.set(result.id, {
      id: result.id,
      name: result.name,
      rssi: result.rssi,
      lastSeen: now,
      advertisements: (previous?.advertisements ?? 0) + 1,
      seenOrder: previous?.seenOrder ?? this.order.length - 1,
    });
  }

  /** Orders the list once, as it stands now: by first seen, by name, or by signal (strongest first). */
  sort(key: SortKey) {
    this.sortedBy = key;
    const byName = (a: SeenDevice, b: SeenDevice) => a.name.localeCompare(b.name) || a.id.localeCompare(b.id);
    const all = this.order.map((id) => this.devices.get(id)!);
    if (key === "seen") all.sort((a, b) => a.seenOrder - b.seenOrder);
    else if (key === "name") all.sort(byName);
    else all.sort((a, b) => b.rssi - a.rssi || byName(a, b));
    this.order = all.map((d) => d.id);
  }

  /** The rows in their order; `filter` matches names and addresses, case aside. */
  rows(filter = ""): SeenDevice[] {
    const wanted = filter.trim().toLowerCase().replace(/[:\s-]/g, "");
    const rows = this.order.map((id) => this.devices.get(id)!);
    if (wanted === "") return rows;
    return rows.filter((d) => d.name.toLowerCase().replace(/[:\s-]/g, "").includes(wanted) || d.id.toLowerCase().includes(wanted));
  }

  get size(): number {
    return this.order.length;
  }

}
