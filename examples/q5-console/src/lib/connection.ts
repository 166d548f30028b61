// The link to one device as the console keeps it: connecting, connected, lost, reconnecting by
// itself. The module's word that the link dropped comes first; the checks of a quiet device stay
// for a host that sends none. No UI here: the console gives it the module, a clock and where its
// words go.
import type { Channel } from "react-native";
import { bytesToBase64 } from "./bytes";
import { LinkWatch, reconnectDelayMs } from "./link";
import type { About, Level } from "./messages";
import { describeOtaReply, parseOtaReply, QUERY_FRAME } from "./ota";
import type { KnownDevice } from "./settings";
import { describeRefusal, NOT_WRITTEN, type WriteOutcome } from "./write";

export type LinkState = "disconnected" | "connecting" | "connected" | "noCommandChannel" | "lost";

export interface Link {
  state: LinkState;
  id: string;
  /** The name the device reported; "" when it gave none (a typed address is not a name). */
  name: string;
  /** When the link entered this state. */
  since: number;
  /** Lost: why the console believes so. */
  reason?: string;
  /** Lost, reconnecting by itself: when the next attempt starts; the attempt it will be. */
  reconnectAt?: number | null;
  attempt?: number;
}

export const DISCONNECTED: Link = { state: "disconnected", id: "", name: "", since: 0 };

/** An address as people write it: C4:7C:8D:6A:3A:7C. */
export function formatAddress(id: string): string {
  return /^[0-9A-F]{12}$/.test(id) ? id.match(/../g)!.join(":") : id;
}

/**
 * A typed address as the module takes it (12 to 16 hexadecimal digits, upper case), or what is
 * wrong with it. Colons, dashes and spaces between the digits are allowed.
 */
export function parseAddress(text: string): { id: string } | { problem: string } {
  const typed = text.trim();
  const id = typed.replace(/[:\s-]/g, "").toUpperCase();
  const example = "for example C4:7C:8D:6A:3A:7C";
  if (id === "") return { problem: `Type the device's address, ${example}.` };
  const wrong = id.match(/[^0-9A-F]/);
  if (wrong) return { problem: `"${typed}" is not an address: "${wrong[0]}" is not a hexadecimal digit (0–9, A–F), ${example}.` };
  if (id.length < 12 || id.length > 16) {
    return { problem: `"${typed}" has ${id.length} hexadecimal ${id.length === 1 ? "digit" : "digits"}; a Bluetooth address has 12 (six pairs), ${example}.` };
  }
  return { id };
}

/** The device's name, else its address. */
export function whoIs(device: { id: string; name: string }): string {
  return device.name || formatAddress(device.id);
}

/** Whether the device is linked (with or without its command channel). */
export function isOpen(link: Link): boolean {
  return link.state === "connected" || link.state === "noCommandChannel";
}

/** How long a link check waits for the device's answer once it took the write. */
export const CHECK_ANSWER_MS = 1000;

/** The module's calls; each `what` names the call in the sentence a failure rejects with. */
export interface LinkModule {
  /** Resolves true once the command channel is open. */
  connect(what: string, id: string): Promise<boolean>;
  disconnect(what: string): Promise<unknown>;
  writeOta(what: string, base64: string): Promise<WriteOutcome>;
}

export interface Clock {
  now(): number;
  /** Calls fn after ms milliseconds; the function returned stops that. */
  after(ms: number, fn: () => void): () => void;
}

export interface ConnectionPorts {
  module: LinkModule;
  clock: Clock;
  /** Read at the moment a link is lost. */
  autoReconnect(): boolean;
  /** One line of the log's link channel about a device (its name, else its address). */
  log(device: string, note: string): void;
  notify(level: Level, text: string, about?: About): void;
  /** A device is linked (its id), or the person disconnected: messages that are over go. */
  linked(id: string): void;
  disconnected(): void;
  /** The device to offer for reconnecting next time. */
  remember(device: KnownDevice): void;
  /** The link or the battery level changed. */
  changed(): void;
}

interface PendingConnect {
  device: KnownDevice;
  cancelled: boolean;
  /** What "onConnectionState" said during this connect. */
  reported: { connected: boolean; name: string } | null;
}

export class Connection {
  link: Link = DISCONNECTED;
  /** The open link's battery level, null until the device sends one. */
  battery: number | null = null;
  private readonly ports: ConnectionPorts;
  private pending: PendingConnect | null = null;
  private watch: LinkWatch | null = null;
  private stopReconnect: (() => void) | null = null;
  // Disconnects the console makes on its own account (a lost link, a cancelled connect); each
  // emits one "onConnectionState" that must not be read as news about a later connect.
  private releasing = 0;
  // Answers owed to the console's own link checks: logged with the check, not as traffic.
  private checksOwed: ((answer: string) => void)[] = [];

  constructor(ports: ConnectionPorts) {
    this.ports = ports;
  }

  async connect(device: KnownDevice, attempt: number | null = null): Promise<void> {
    const again = this.link.state === "lost" && this.link.id === device.id;
    if (attempt === null) this.stopReconnecting();
    const pending: PendingConnect = { device, cancelled: false, reported: null };
    this.pending = pending;
    this.watch = null;
    this.battery = null;
    this.set({ state: "connecting", id: device.id, name: device.name, since: this.now(), attempt: attempt ?? 0 });
    let connected = false;
    let failure: string | null = null;
    try {
      connected = await this.ports.module.connect(`Connecting to ${whoIs(device)}`, device.id);
    } catch (error) {
      failure = (error as Error).message;
    } finally {
      if (this.pending === pending) this.pending = null;
    }
    if (pending.cancelled) {
      // The module finishes a connect it was asked to drop: close whatever it opened.
      this.logLink(device, `connect cancelled${connected ? " (the link it opened is closed)" : ""}`);
      this.release("Closing the cancelled link");
      return;
    }
    const { notify } = this.ports;
    // The name the device reported; a typed address is not a name.
    const name = pending.reported?.name || device.name;
    const opened = { id: device.id, name, since: this.now() };
    if (connected) {
      const w = new LinkWatch(this.now());
      this.watch = w;
      // Whether the device takes the check (a status query on ota); one without it is judged by
      // failed writes alone.
      void this.check().then(({ ok, answer, refused }) => {
        if (!ok || refused) w.noProbes();
        this.logLink(
          opened,
          ok && !refused
            ? `link check: the device takes a status query on ota${answered(answer)}`
            : `link check: the device takes no status query on ota${refused ? ` (${describeRefusal(refused)})` : ""}, so only failed writes and the platform's word tell a lost link`,
        );
      });
      this.logLink(opened, attempt !== null ? `reconnected by itself (attempt ${attempt})` : again ? "reconnected" : "connected");
      this.set({ ...opened, state: "connected" });
      this.ports.linked(device.id);
      notify("info", `Connected to ${whoIs(opened)}.`);
      this.ports.remember({ id: device.id, name });
    } else if (pending.reported && !pending.reported.connected) {
      this.watch = new LinkWatch(this.now());
      this.set({ ...opened, state: "noCommandChannel" });
      this.logLink(opened, "connected, but it has no command channel (0x1F1F)");
      this.ports.linked(device.id);
      notify("device", `${whoIs(opened)} has no command channel (0x1F1F): commands and firmware cannot be sent. Is it a Q5?`, { device: device.id });
    } else if (attempt !== null) {
      this.logLink(device, `reconnect attempt ${attempt} failed${failure ? `: ${failure}` : ""}`);
      this.scheduleReconnect(device, attempt + 1);
    } else {
      this.logLink(device, `could not connect${failure ? `: ${failure}` : ""}`);
      notify(
        "device",
        failure
          ? `${failure} Disconnect and try again.`
          : `Could not connect to ${whoIs(device)}: the device was not found or its services could not be read. Check that it is switched on and in range, then try again.`,
        { device: device.id, link: true },
      );
      this.set(DISCONNECTED);
    }
  }

  cancelConnect() {
    const pending = this.pending;
    if (!pending) return;
    pending.cancelled = true;
    this.pending = null;
    this.stopReconnecting();
    this.set(DISCONNECTED);
    this.ports.notify("info", `Connecting to ${whoIs(pending.device)} cancelled.`);
    this.release("Stopping the connect");
  }

  async disconnect(): Promise<void> {
    const l = this.link;
    this.stopReconnecting();
    this.watch = null;
    this.battery = null;
    this.set(DISCONNECTED);
    this.ports.disconnected();
    this.releasing++;
    if (l.id) this.logLink(l, "disconnected");
    try {
      await this.ports.module.disconnect("Disconnecting");
      if (l.id) this.ports.notify("info", `Disconnected from ${whoIs(l)}.`);
    } catch (error) {
      this.releasing = Math.max(0, this.releasing - 1);
      this.ports.notify("error", (error as Error).message);
    }
  }

  stopReconnecting() {
    this.stopReconnect?.();
    this.stopReconnect = null;
    if (this.link.state === "lost") this.set({ ...this.link, reconnectAt: null });
  }

  /** Something else found the link lost (a transfer whose writes failed). */
  lost(reason: string) {
    this.watch?.lose(reason);
    this.linkLost(reason);
  }

  /**
   * A write failed: the link is lost, unless the device refused it (`refused`: the platform's
   * words) or still takes a check and so only refused that write.
   */
  async writeFailed(channel: string, refused: string | null = null): Promise<void> {
    const w = this.watch;
    if (!w) return;
    if (refused) {
      this.logLink(this.link, `the device refused a write to ${channel}: ${describeRefusal(refused)}; the link stands`);
      this.ports.notify("error", `The device refused the write to ${channel}: ${describeRefusal(refused)}. The link stands; check what was sent.`, { device: this.link.id });
      return;
    }
    const check = w.canProbe ? await this.check() : null;
    if (check) this.logLink(this.link, `link check after a failed write to ${channel}: the device ${check.ok ? `${took(check)}: the link stands` : "did not take a status query"}`);
    if (check?.ok) {
      this.ports.notify("error", `The device refused the write to ${channel}, though the link stands. Check what was sent.`, { device: this.link.id });
      return;
    }
    if (this.watch !== w) return;
    w.writeFailed(channel);
    this.linkLost(w.reason);
  }

  /** The module's "onLinkLost": the device's link dropped by itself. */
  linkDropped(id: string) {
    if (!isOpen(this.link) || this.link.id !== id) return;
    this.watch?.lose("the platform reported the link dropped");
    this.linkLost("the platform reported the link dropped");
  }

  /** The module's "onConnectionState". */
  connectionState(event: { connected: boolean; name: string }) {
    if (!event.connected && this.releasing > 0) {
      this.releasing--;
      return;
    }
    if (this.pending) {
      this.pending.reported = { connected: event.connected, name: event.name };
      return;
    }
    // A connect the console gave up waiting for has finished after all: nobody wants that link.
    if (event.connected && this.link.state !== "connected") {
      this.release("Closing a link that came too late");
      return;
    }
    if (!event.connected && this.link.state !== "lost") {
      if (this.link.id) this.logLink(this.link, "the link was closed");
      this.watch = null;
      this.set(DISCONNECTED);
    }
  }

  /**
   * A notification (bytes null when they were not Base64). Returns true when it was the answer to
   * a link check, which is not traffic.
   */
  notified(channel: Channel, bytes: Uint8Array | null): boolean {
    if (bytes && channel === "ota" && this.checksOwed.length > 0) {
      const reply = parseOtaReply(bytes);
      if (reply.kind === "status" && reply.transfer === "firmware") {
        this.checksOwed.shift()!(describeOtaReply(reply) ?? "");
        return true;
      }
    }
    if (!isOpen(this.link)) return false;
    this.watch?.heard(this.now());
    // The module keeps the battery of a closed link bound: only the open link's level counts.
    if (channel === "battery" && bytes && bytes.length > 0) {
      this.battery = bytes[0];
      this.ports.changed();
    }
    return false;
  }

  /** Called every half second: a quiet device is asked with a harmless write whether it is still there. */
  tick() {
    const w = this.watch;
    if (!w || this.link.state !== "connected" || !w.needsProbe(this.now())) return;
    w.probeSent();
    const quiet = Math.round(w.quietFor(this.now()) / 1000);
    void this.check().then((check) => {
      const { ok } = check;
      if (this.watch !== w) return;
      w.probeAnswered(ok, this.now());
      const next = `checked again after ${Math.round(w.silenceLimit() / 1000)} s of quiet`;
      this.logLink(
        this.link,
        ok ? `link check after ${quiet} s of quiet: the device ${took(check)}; ${next}` : `link check after ${quiet} s of quiet: the device did not take a status query`,
      );
      if (w.verdict === "lost") this.linkLost(w.reason);
    });
  }

  /** No reconnect comes after this. */
  dispose() {
    this.stopReconnect?.();
    this.stopReconnect = null;
  }

  private set(next: Link) {
    this.link = next;
    this.ports.changed();
  }

  private now(): number {
    return this.ports.clock.now();
  }

  private logLink(device: KnownDevice, note: string) {
    this.ports.log(whoIs(device), note);
  }

  private release(what: string) {
    this.releasing++;
    void this.ports.module.disconnect(what).catch(() => {
      this.releasing = Math.max(0, this.releasing - 1);
    });
  }

  private scheduleReconnect(device: KnownDevice, attempt: number) {
    const delay = reconnectDelayMs(attempt);
    this.set({ ...this.link, state: "lost", attempt, reconnectAt: this.now() + delay });
    this.stopReconnect = this.ports.clock.after(delay, () => {
      this.stopReconnect = null;
      void this.connect(device, attempt);
    });
  }

  /** The link is gone: say so, release the module's hold on the device, and maybe try again. */
  private linkLost(reason: string) {
    const l = this.link;
    if (!isOpen(l)) return;
    this.watch = null;
    this.battery = null;
    this.set({ ...l, state: "lost", reason, since: this.now(), reconnectAt: null, attempt: 0 });
    this.logLink(l, `connection lost: ${reason}`);
    const auto = this.ports.autoReconnect();
    this.ports.notify(
      "device",
      `Connection to ${whoIs(l)} lost: ${reason}.${auto ? " Reconnecting by itself." : " Press Reconnect when it is back."}`,
      { device: l.id, link: true },
    );
    this.release("Releasing the lost link");
    if (auto) this.scheduleReconnect({ id: l.id, name: l.name }, 1);
  }

  /**
   * A harmless write (a status query on ota): whether the device still takes writes, and its
   * answer (which comes with the write or not at all).
   */
  private async check(): Promise<{ ok: boolean; answer: string | null; refused: string | null }> {
    let settle: (answer: string | null) => void = () => {};
    const answer = new Promise<string | null>((resolve) => (settle = resolve));
    const owed = (text: string) => settle(text);
    this.checksOwed.push(owed);
    const outcome = await this.ports.module.writeOta("Checking the link", bytesToBase64(QUERY_FRAME)).catch(() => NOT_WRITTEN);
    const stop = this.ports.clock.after(outcome.ok ? CHECK_ANSWER_MS : 0, () => settle(null));
    const heard = await answer;
    stop();
    this.checksOwed = this.checksOwed.filter((o) => o !== owed);
    // A device that answers a write with a refusal is there.
    const refused = outcome.ok ? null : outcome.refused;
    return { ok: outcome.ok || refused !== null, answer: heard, refused };
  }
}

/** What a check that reached the device found. */
function took(check: { answer: string | null; refused: string | null }): string {
  return check.refused ? `refused a status query (${describeRefusal(check.refused)}), so it is there` : `took a status query${answered(check.answer)}`;
}

function answered(answer: string | null): string {
  return answer ? ` (its answer: ${answer})` : "";
}
