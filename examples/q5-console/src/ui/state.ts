// The console's state that outlives a render: the saved settings, and the link wired to the
// module, its events, the log and the message bar.
import { useEffect, useReducer, useRef, useState } from "react";
import { clockTime } from "../lib/async";
import { base64ToBytes } from "../lib/bytes";
import { Connection, whoIs } from "../lib/connection";
import { describeOtaReply, parseOtaReply } from "../lib/ota";
import type { ChannelLog, LogChannel } from "../lib/logbuffer";
import { DEFAULT_SETTINGS, parseSettings, serializeSetting, SETTING_KEYS, type KnownDevice, SETTING_LABELS, type SettingKey, type Settings } from "../lib/settings";
import { call, hasEventEmitter, TIME_LIMIT, writeSizes, writeTo } from "../native";
import { interpret } from "./ConsolePanel";
import { useBleEvent, useInterval } from "./hooks";
import { useLinkEvents, useNotify } from "./messages";

/** The saved settings: restored at start (keep-awake applied again), each change saved. */
export function useSettings() {
  const notify = useNotify();
  const [settings, setSettings] = useState<Settings>(DEFAULT_SETTINGS);
  const [settingsRead, setSettingsRead] = useState(false);
  const [keepAwakeBusy, setKeepAwakeBusy] = useState(false);

  useEffect(() => {
    void restoreSettings();
  }, []);

  const restoreSettings = async () => {
    try {
      const texts = await Promise.all(
        SETTING_KEYS.map((key) =>
          call("QuorloPlatform", `Reading the saved ${SETTING_LABELS[key]} setting`, TIME_LIMIT.quick, (p) => p.storageGet(key)),
        ),
      );
      const stored = Object.fromEntries(SETTING_KEYS.map((key, i) => [key, texts[i]])) as Record<SettingKey, string | null>;
      const restored = parseSettings(stored);
      setSettings(restored);
      if (restored.keepAwake) await applyKeepAwake(true);
    } catch (error) {
      notify("error", `${(error as Error).message} The console starts with its default settings.`);
    } finally {
      setSettingsRead(true);
    }
  };

  const saveSetting = async <K extends SettingKey>(key: K, value: Settings[K]) => {
    setSettings((s) => ({ ...s, [key]: value }));
    try {
      await call("QuorloPlatform", `Saving the ${SETTING_LABELS[key]} setting`, TIME_LIMIT.quick, (p) =>
        p.storageSet(key, serializeSetting(key, value)),
      );
    } catch (error) {
      // storageSet never rejects: only a host that does not answer within the time limit gets here.
      notify("error", (error as Error).message);
    }
  };

  const applyKeepAwake = async (on: boolean) => {
    await call("QuorloPlatform", on ? "Keeping the screen awake" : "Letting the screen sleep", TIME_LIMIT.quick, (p) =>
      p.setKeepScreenOn(on),
    );
  };

  const toggleKeepAwake = async (on: boolean) => {
    setKeepAwakeBusy(true);
    try {
      await applyKeepAwake(on);
      await saveSetting("keepAwake", on);
      notify(
        "info",
        on
          ? "Asked the desktop to keep the screen awake. Pandrel cannot tell whether an idle inhibitor is there to honour it."
          : "The screen may sleep again when you are idle.",
      );
    } catch (error) {
      notify("error", (error as Error).message);
    } finally {
      setKeepAwakeBusy(false);
    }
  };

  return { settings, settingsRead, keepAwakeBusy, saveSetting, toggleKeepAwake };
}

/** One entry of the console's log, stamped now. */
function addLogEntry(log: ChannelLog, channel: LogChannel, device: string, fields: { bytes?: Uint8Array | null; ok?: boolean; note?: string }) {
  const now = new Date();
  log.add({ channel, at: now.getTime(), time: clockTime(now), device, sent: false, bytes: fields.bytes ?? null, ok: fields.ok ?? true, note: fields.note });
}

/**
 * The link, kept by Connection: wired to the module, its events and a half-second tick; its words
 * go to the log and the message bar. Redraws the caller when the link or the battery changes.
 */
export function useConnection(log: ChannelLog, autoReconnect: boolean, rememberDevice: (device: KnownDevice) => void): Connection {
  const notify = useNotify();
  const linkEvents = useLinkEvents();
  // The link's own work outlives a render: it reaches the newest of these.
  const latest = useRef({ notify, linkEvents, autoReconnect, rememberDevice });
  latest.current = { notify, linkEvents, autoReconnect, rememberDevice };
  const [, linkChanged] = useReducer((n: number) => n + 1, 0);
  const logEntry = (channel: LogChannel, device: string, fields: { bytes?: Uint8Array | null; ok?: boolean; note?: string }) => addLogEntry(log, channel, device, fields);

  const [connection] = useState(
    () =>
      new Connection({
        module: {
          connect: (what, id) => call("QuorloBle", what, TIME_LIMIT.connect, (ble) => ble.connect(id)),
          disconnect: (what) => call("QuorloBle", what, TIME_LIMIT.quick, (ble) => ble.disconnect()),
          writeOta: (what, base64) => writeTo("ota", what, base64ToBytes(base64).length, (ble) => ble.writeOta(base64)),
        },
        clock: {
          now: () => Date.now(),
          after: (ms, fn) => {
            const timer = setTimeout(fn, ms);
            return () => clearTimeout(timer);
          },
        },
        autoReconnect: () => latest.current.autoReconnect,
        log: (device, note) => logEntry("link", device, { note }),
        notify: (level, text, about) => latest.current.notify(level, text, about),
        linked: (id) => {
          writeSizes.linkOpened();
          latest.current.linkEvents.connected(id);
        },
        disconnected: () => latest.current.linkEvents.disconnected(),
        remember: (device) => latest.current.rememberDevice(device),
        changed: linkChanged,
      }),
  );
  useEffect(() => {
    if (!hasEventEmitter()) notify("error", "This host delivers no events: scan results and notifications cannot arrive.");
    return () => connection.dispose();
  }, [connection]);

  useBleEvent("onConnectionState", (event) => connection.connectionState(event));
  useBleEvent("onLinkLost", (event) => {
    if (typeof event?.id === "string") connection.linkDropped(event.id);
  });

  useBleEvent("onNotify", (event) => {
    const l = connection.link;
    const device = l.id ? whoIs(l) : "";
    let bytes: Uint8Array | null = null;
    try {
      bytes = base64ToBytes(event.base64);
    } catch {
      logEntry(event.channel, device, { ok: false, note: `not Base64: ${event.base64.slice(0, 40)}` });
    }
    // A link check's answer is logged with the check, not as traffic.
    if (connection.notified(event.channel, bytes) || !bytes) return;
    // So are the answers to the console's own questions (the firmware version, the wallpaper shown).
    const reply = event.channel === "ota" ? parseOtaReply(bytes) : null;
    if (reply?.kind === "version" || reply?.kind === "held") {
      logEntry("link", device, { note: `the device says: ${describeOtaReply(reply)}` });
      return;
    }
    logEntry(event.channel, device, { bytes, note: interpret(event.channel, bytes) });
  });

  useInterval(() => connection.tick(), 500);

  return connection;
}
