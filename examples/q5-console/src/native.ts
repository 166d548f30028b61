// The two modules and their events as the host offers them, with a time limit on every call.
import { NativeEventEmitter, NativeModules, type Channel, type EventSubscription, type HostModules, type QuorloBleEventName, type QuorloBleEvents } from "react-native";
import { errorText, TimeoutError, withTimeout } from "./lib/async";
import { base64ToBytes, bytesToBase64 } from "./lib/bytes";
import { parseOtaReply, type OtaReply } from "./lib/ota";
import { NOT_WRITTEN, WRITTEN, type WriteOutcome } from "./lib/write";

function nativeModule<K extends keyof HostModules>(name: K): HostModules[K] | null {
  return (NativeModules[name] as HostModules[K] | undefined) ?? null;
}

/** How long each kind of call may take before the console gives up waiting. */
export const TIME_LIMIT = {
  quick: 5_000,
  scan: 10_000,
  // Longer than the link set-up may take, so that the platform reports its own failure first.
  connect: 45_000,
  write: 10_000,
  // A file chooser waits for the person; this only frees the button if the host never answers.
  chooser: 15 * 60_000,
} as const;

/**
 * Runs one module call. Resolves with its result; rejects with an Error whose message is a whole
 * sentence: what failed and why, including when the module is missing or the call timed out.
 */
export async function call<K extends keyof HostModules, T>(
  moduleName: K,
  what: string,
  limitMs: number,
  run: (module: HostModules[K]) => Promise<T>,
): Promise<T> {
  const module = nativeModule(moduleName);
  if (module === null) throw new Error(`${what} is not possible: this host offers no ${moduleName} module.`);
  try {
    return await withTimeout(run(module), limitMs, what);
  } catch (error) {
    if (error instanceof TimeoutError) throw error;
    throw new Error(`${what} failed: ${errorText(error)}`);
  }
}

const bleEvents = new NativeEventEmitter(nativeModule("QuorloBle"));

/** Listens to one QuorloBle event. */
export function addBleListener<K extends QuorloBleEventName>(
  name: K,
  listener: (payload: QuorloBleEvents[K]) => void,
): EventSubscription {
  return bleEvents.addListener(name, (payload) => {
    // A payload of the wrong shape must not take the whole console down.
    try {
      listener(payload as QuorloBleEvents[K]);
    } catch (error) {
      console.error(`Handling "${name}" failed`, error);
    }
  });
}

/** Events come from the host that offers the module: without it none can arrive. */
export function hasEventEmitter(): boolean {
  return nativeModule("QuorloBle") !== null;
}

// The longest value the device took since the link opened: what this link is known to carry (the
// module does not report the link's MTU).
let largestWrite = 0;
export const writeSizes = {
  largest: () => largestWrite,
  linkOpened: () => (largestWrite = 0),
};

// The newest refusal the module reported for each channel ("onWriteError"), numbered so that a
// write takes only one that came after it started.
const refusals: Record<Channel, { seq: number; message: string } | null> = { rxtx: null, ota: null, battery: null };
let refusalsSeen = 0;
addBleListener("onWriteError", (event) => {
  const channel = event?.channel;
  if ((channel !== "rxtx" && channel !== "ota" && channel !== "battery") || typeof event.message !== "string") return;
  refusals[channel] = { seq: ++refusalsSeen, message: event.message.trim() || "no reason given" };
});

/**
 * One write to a channel: taken, refused while the link stood (with the platform's words, when
 * the module reported them), or not written. Rejects as call() does.
 */
export async function writeTo(channel: Channel, what: string, length: number, run: (ble: HostModules["QuorloBle"]) => Promise<boolean>): Promise<WriteOutcome> {
  const since = refusalsSeen;
  const ok = await call("QuorloBle", what, TIME_LIMIT.write, run);
  if (ok) {
    largestWrite = Math.max(largestWrite, length);
    return WRITTEN;
  }
  // The module reports the refusal beside the write's answer; let an event sent with it arrive.
  await new Promise((resolve) => setTimeout(resolve, 0));
  const refusal = refusals[channel];
  return refusal && refusal.seq > since ? { ok: false, refused: refusal.message } : NOT_WRITTEN;
}

/** One write to "ota" (a transfer's frame or data); a call that fails is not written. */
export function writeOta(what: string, bytes: Uint8Array): Promise<WriteOutcome> {
  return writeTo("ota", what, bytes.length, (ble) => ble.writeOta(bytesToBase64(bytes))).catch(() => NOT_WRITTEN);
}

/**
 * A question to the device on "ota" (a query frame): the first reply `match` takes, or null when
 * the question was not written or no answer came within the time limit. The listener is there
 * before the write: the answer can come before the write's own completion.
 */
export async function askOta<T>(what: string, question: Uint8Array, match: (reply: OtaReply) => T | null): Promise<T | null> {
  let settle: (value: T | null) => void = () => {};
  const answer = new Promise<T | null>((resolve) => (settle = resolve));
  const listening = addBleListener("onNotify", (event) => {
    if (event?.channel !== "ota" || typeof event.base64 !== "string") return;
    let reply: OtaReply;
    try {
      reply = parseOtaReply(base64ToBytes(event.base64));
    } catch {
      return;
    }
    const value = match(reply);
    if (value !== null) settle(value);
  });
  const timer = setTimeout(() => settle(null), TIME_LIMIT.quick);
  try {
    if (!(await writeOta(what, question)).ok) return null;
    return await answer;
  } finally {
    clearTimeout(timer);
    listening.remove();
  }
}
