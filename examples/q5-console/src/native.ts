// The two modules and their events as the host offers them, with a time limit on every call.
import { NativeEventEmitter, NativeModules, type EventSubscription, type HostModules, type QuorloBleEventName, type QuorloBleEvents } from "react-native";
import { errorText, TimeoutError, withTimeout } from "./lib/async";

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
