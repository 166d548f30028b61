// The log: one bounded buffer per channel, so that a flood on one channel (a firmware update's
// acknowledgements) never pushes out another's entries (a command and its answer).
import type { Channel } from "../../types";
import { bytesToAscii, bytesToHex } from "./bytes";

export interface LogEntry {
  /** Order across all channels. */
  seq: number;
  time: string;
  channel: Channel;
  sent: boolean;
  bytes: Uint8Array | null;
  /** Sent entries: null while the write is outstanding. Received entries: true. */
  ok: boolean | null;
  /** Sent entries: how the write went out. */
  mode?: "with response" | "without response";
  note?: string;
}

export const CHANNELS: readonly Channel[] = ["rxtx", "ota", "battery"];
export const CHANNEL_LIMIT: Record<Channel, number> = { rxtx: 5000, ota: 5000, battery: 1000 };

export class ChannelLog {
  private buffers: Record<Channel, LogEntry[]> = { rxtx: [], ota: [], battery: [] };
  private next = 1;
  /** Entries each channel has let go of, oldest first. */
  dropped: Record<Channel, number> = { rxtx: 0, ota: 0, battery: 0 };

  constructor(readonly limits: Record<Channel, number> = CHANNEL_LIMIT) {}

  add(entry: Omit<LogEntry, "seq">): LogEntry {
    const full = { ...entry, seq: this.next++ };
    const buffer = this.buffers[entry.channel];
    buffer.push(full);
    const over = buffer.length - this.limits[entry.channel];
    if (over > 0) {
      // Cut in batches: shifting one entry per notification would copy the buffer every time.
      const cut = Math.max(over, Math.ceil(this.limits[entry.channel] / 10));
      buffer.splice(0, cut);
      this.dropped[entry.channel] += cut;
    }
    return full;
  }

  count(channel: Channel): number {
    return this.buffers[channel].length;
  }

  clear() {
    this.buffers = { rxtx: [], ota: [], battery: [] };
    this.dropped = { rxtx: 0, ota: 0, battery: 0 };
  }

  /** The entries of the chosen channels that match `search`, in the order they happened. */
  entries(channels: readonly Channel[] = CHANNELS, search = ""): LogEntry[] {
    const lists = channels.map((c) => this.buffers[c]);
    const merged = lists.length === 1 ? [...lists[0]] : lists.flat().sort((a, b) => a.seq - b.seq);
    const wanted = search.trim().toLowerCase();
    return wanted === "" ? merged : merged.filter((e) => entryText(e).toLowerCase().includes(wanted));
  }
}

/** One entry as one line of text, as copied or saved. */
export function entryText(e: LogEntry): string {
  const data = e.bytes ? (e.bytes.length === 0 ? "(empty)" : bytesToHex(e.bytes)) : "";
  const status = e.sent ? (e.ok === null ? " [pending]" : e.ok ? " [sent]" : " [FAILED]") : "";
  const details = [
    e.bytes && e.bytes.length > 0 ? `${e.bytes.length} B "${bytesToAscii(e.bytes)}"` : "",
    e.mode ?? "",
    e.note ?? "",
  ].filter((s) => s !== "");
  return `${e.time} ${e.channel.padEnd(7)} ${e.sent ? "->" : "<-"} ${data}${status}${details.length ? `  (${details.join("; ")})` : ""}`;
}

/** The whole log as text, with a line for each channel that let old entries go. */
export function logText(log: ChannelLog, channels: readonly Channel[] = CHANNELS, search = ""): string {
  const lines = channels
    .filter((c) => log.dropped[c] > 0)
    .map((c) => `# ${log.dropped[c]} older ${c} entries were dropped (the log keeps the newest ${log.limits[c]} of each channel)`);
  for (const e of log.entries(channels, search)) lines.push(entryText(e));
  return lines.join("\n") + "\n";
}
