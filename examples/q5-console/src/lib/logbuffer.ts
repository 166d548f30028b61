// The log: one bounded buffer per channel, so that a flood on one channel (a firmware update's
// acknowledgements) never pushes out another's entries (a command and its answer). "link" holds
// what happened to the link (connects, losses, reconnects, disconnects, the link checks).
import type { Channel } from "react-native";
import { bytesToAscii, bytesToHex } from "./bytes";

export type LogChannel = Channel | "link";

export interface LogEntry {
  /** Order across all channels. */
  seq: number;
  /** Milliseconds since the epoch, and the clock time shown. */
  at: number;
  time: string;
  channel: LogChannel;
  /** The device it is about: its name, else its address; "" for none. */
  device: string;
  sent: boolean;
  bytes: Uint8Array | null;
  /** Sent entries: null while the write is outstanding. Received entries: true. */
  ok: boolean | null;
  /** Sent entries: how the write went out. */
  mode?: "with response" | "without response";
  note?: string;
}

/** What a clear took from the log. */
export interface ClearedLog {
  entries: LogEntry[];
  dropped: Record<LogChannel, number>;
}

export const CHANNELS: readonly LogChannel[] = ["rxtx", "ota", "battery", "link"];
export const CHANNEL_LIMIT: Record<LogChannel, number> = { rxtx: 5000, ota: 5000, battery: 1000, link: 1000 };

// A channel's entries: those before `first` are let go already and cut off in batches, since
// shifting one entry per notification would copy the buffer every time.
interface Kept {
  entries: LogEntry[];
  first: number;
}

const empty = (): Record<LogChannel, Kept> => ({
  rxtx: { entries: [], first: 0 },
  ota: { entries: [], first: 0 },
  battery: { entries: [], first: 0 },
  link: { entries: [], first: 0 },
});

export class ChannelLog {
  private buffers = empty();
  private next = 1;
  /** Entries each channel has let go of, oldest first. */
  dropped: Record<LogChannel, number> = { rxtx: 0, ota: 0, battery: 0, link: 0 };
  /** Changes with every entry added, changed or cleared: a view redraws when it moved. */
  version = 0;

  constructor(readonly limits: Record<LogChannel, number> = CHANNEL_LIMIT) {}

  /** Keeps the newest `limits[channel]` entries of each channel, exactly. */
  add(entry: Omit<LogEntry, "seq">): LogEntry {
    this.version++;
    const full = { ...entry, seq: this.next++ };
    this.keep(full);
    return full;
  }

  private keep(entry: LogEntry) {
    const kept = this.buffers[entry.channel];
    const limit = this.limits[entry.channel];
    kept.entries.push(entry);
    if (kept.entries.length - kept.first > limit) {
      kept.first++;
      this.dropped[entry.channel]++;
      if (kept.first >= Math.ceil(limit / 10)) {
        kept.entries.splice(0, kept.first);
        kept.first = 0;
      }
    }
  }

  /** An entry changed in place (a write's outcome). */
  touched() {
    this.version++;
  }

  count(channel: LogChannel): number {
    const kept = this.buffers[channel];
    return kept.entries.length - kept.first;
  }

  /** Empties the log; what it held is returned, for an undo. */
  clear(): ClearedLog {
    this.version++;
    const cleared = { entries: this.entries(), dropped: this.dropped };
    this.buffers = empty();
    this.dropped = { rxtx: 0, ota: 0, battery: 0, link: 0 };
    return cleared;
  }

  /** Puts back what a clear took, before what came since; each channel keeps its limit. */
  restore(cleared: ClearedLog) {
    const since = this.entries();
    const dropped = this.dropped;
    this.buffers = empty();
    this.dropped = { ...cleared.dropped };
    for (const e of [...cleared.entries, ...since]) this.keep(e);
    for (const c of CHANNELS) this.dropped[c] += dropped[c];
    this.version++;
  }

  /** The entries of the chosen channels that match `search`, in the order they happened. */
  entries(channels: readonly LogChannel[] = CHANNELS, search = ""): LogEntry[] {
    const lists = channels.map((c) => this.buffers[c].entries.slice(this.buffers[c].first));
    const merged = lists.length === 1 ? lists[0] : lists.flat().sort((a, b) => a.seq - b.seq);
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
  const device = e.device ? `[${e.device}] ` : "";
  if (e.channel === "link") return `${e.time} ${"link".padEnd(7)} ${device}${e.note ?? ""}`;
  return `${e.time} ${e.channel.padEnd(7)} ${device}${e.sent ? "->" : "<-"} ${data}${status}${details.length ? `  (${details.join("; ")})` : ""}`;
}

/** The log as text, with a line for each channel that let old entries go. */
export function logText(log: ChannelLog, channels: readonly LogChannel[] = CHANNELS, search = ""): string {
  const lines = channels
    .filter((c) => log.dropped[c] > 0)
    .map((c) => `# ${log.dropped[c]} older ${c} entries were dropped (the log keeps the newest ${log.limits[c]} of each channel)`);
  for (const e of log.entries(channels, search)) lines.push(entryText(e));
  return lines.join("\n") + "\n";
}

/** The whole log as saved: a header (program, devices, time span), then every channel in time order. */
export function logFile(log: ChannelLog, program: string): string {
  const all = log.entries();
  const devices = [...new Set(all.map((e) => e.device).filter((d) => d !== ""))];
  const span =
    all.length === 0 ? "no entries" : `${new Date(all[0].at).toISOString()} to ${new Date(all[all.length - 1].at).toISOString()}`;
  const header = [`# Q5 console log, ${program}`, `# Devices: ${devices.length ? devices.join(", ") : "none"}`, `# Time span: ${span} (${all.length} entries)`];
  return `${header.join("\n")}\n${logText(log)}`;
}

/** One entry as the exported records have it: what a spreadsheet needs, nothing shortened. */
function record(e: LogEntry) {
  return {
    time: new Date(e.at).toISOString(),
    device: e.device,
    channel: e.channel,
    direction: e.channel === "link" ? "link" : e.sent ? "sent" : "received",
    hex: e.bytes ? bytesToHex(e.bytes) : "",
    note: [e.sent ? (e.ok === null ? "pending" : e.ok ? "sent" : "FAILED") : "", e.mode ?? "", e.note ?? ""].filter((t) => t !== "").join("; "),
  };
}

const COLUMNS = ["time", "device", "channel", "direction", "hex", "note"] as const;

/** The whole log as CSV (RFC 4180: a header, every field quoted where it must be, CRLF line ends). */
export function logCsv(log: ChannelLog): string {
  const field = (text: string) => (/[",\r\n]/.test(text) || /^[=+\-@]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text);
  const rows = log.entries().map((e) => {
    const r = record(e);
    return COLUMNS.map((c) => field(r[c])).join(",");
  });
  return [COLUMNS.join(","), ...rows].join("\r\n") + "\r\n";
}

/** The whole log as JSON: an array of records with the CSV's columns. */
export function logJson(log: ChannelLog): string {
  return JSON.stringify(log.entries().map(record), null, 1) + "\n";
}
