// What the message bar shows, free of the UI: every message stays in the history; the bar shows the
// newest one still true. A message about a device goes when its cause ends: a lost link when that
// device is connected again, any of a device's messages when another device is connected or the
// person disconnects; a scan the platform ended when scanning runs again. So dismissing one never
// uncovers an older one about a state that has passed.

/** "device": about the device or the link, kept until its cause ends or it is dismissed. */
export type Level = "info" | "error" | "device";

export interface About {
  /** The device it is about; "" for the scan. */
  device: string;
  /** About the link to it: over once it is connected again. */
  link?: boolean;
  /** About the scan: over once scanning runs again; links coming and going leave it. */
  scan?: boolean;
}

export type MessageState = "shown" | "dismissed" | "expired" | "over";

export interface Message {
  key: number;
  level: Level;
  text: string;
  time: string;
  about?: About;
  state: MessageState;
}

export class MessageList {
  private list: Message[] = [];
  private next = 1;

  constructor(private readonly kept = 200) {}

  add(level: Level, text: string, time: string, about?: About): Message {
    // A newer word on the same link replaces the older one ("lost" again, after a failed retry).
    if (about?.link) this.end((m) => m.about?.link === true && m.about.device === about.device);
    const message: Message = { key: this.next++, level, text, time, about, state: "shown" };
    this.list = [...this.list, message].slice(-this.kept);
    return message;
  }

  dismiss(key: number) {
    this.set(key, "dismissed");
  }

  expire(key: number) {
    this.set(key, "expired");
  }

  /** `device` is connected: its lost link is over, and so is everything about other devices. */
  connected(device: string) {
    this.end((m) => m.about !== undefined && !m.about.scan && (m.about.device !== device || m.about.link === true));
  }

  /** The person disconnected: nothing about any device is current any more. */
  disconnected() {
    this.end((m) => m.about !== undefined && !m.about.scan);
  }

  /** Scanning runs: why it stopped before is over. */
  scanning() {
    this.end((m) => m.about?.scan === true);
  }

  /** The newest message still shown. */
  get current(): Message | undefined {
    for (let i = this.list.length - 1; i >= 0; i--) if (this.list[i].state === "shown") return this.list[i];
    return undefined;
  }

  /** Every message kept, newest first. */
  get history(): Message[] {
    return [...this.list].reverse();
  }

  private end(match: (m: Message) => boolean) {
    this.list = this.list.map((m) => (m.state === "shown" && match(m) ? { ...m, state: "over" } : m));
  }

  private set(key: number, state: MessageState) {
    this.list = this.list.map((m) => (m.key === key && m.state === "shown" ? { ...m, state } : m));
  }
}
