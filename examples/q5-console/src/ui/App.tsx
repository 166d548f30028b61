// The console: devices on the left, the tools on the right, messages at the bottom. The link
// itself is kept by src/lib/connection.ts; this wires it to the module and the panels.
import { Component, useEffect, useReducer, useRef, useState, type ReactNode } from "react";
import { Pressable, Text, View, type Channel } from "react-native";
import { clockTime } from "../lib/async";
import { base64ToBytes } from "../lib/bytes";
import { Connection, isOpen, type Link, whoIs } from "../lib/connection";
import { ChannelLog } from "../lib/logbuffer";
import { DEFAULT_SETTINGS, parseSettings, serializeSetting, SETTING_KEYS, type KnownDevice, SETTING_LABELS, type SettingKey, type Settings } from "../lib/settings";
import { call, hasEventEmitter, TIME_LIMIT } from "../native";
import { ConsolePanel, interpret } from "./ConsolePanel";
import { DevicePanel } from "./DevicePanel";
import { FirmwarePanel } from "./FirmwarePanel";
import { FontPanel } from "./FontPanel";
import { useBleEvent, useInterval, useWindowWidth } from "./hooks";
import { MessagesProvider, useLinkEvents, useNotify } from "./messages";
import { colors, common } from "./theme";
import { WallpaperPanel } from "./WallpaperPanel";
import { Button, focusRing, LabeledSwitch } from "./widgets";

type Tab = "console" | "firmware" | "wallpaper" | "font";
const TABS: readonly { value: Tab; label: string }[] = [
  { value: "console", label: "Commands" },
  { value: "firmware", label: "Firmware update" },
  { value: "wallpaper", label: "Wallpaper" },
  { value: "font", label: "Fonts" },
];

/** The keys the console answers to, as the message bar lists them when it has nothing to say. */
export const SHORTCUTS = "Keys: Ctrl+1–4 tabs · Ctrl+K command box · ↑/↓ earlier commands · Ctrl+F search the log · Ctrl+P pause the log";

export function App() {
  return (
    <FailureScreen>
      <MessagesProvider idle={<Text style={common.muted}>{SHORTCUTS}</Text>}>{(bar) => <Console messages={bar} />}</MessagesProvider>
    </FailureScreen>
  );
}

/** A fault in drawing the console shows what happened instead of an empty window. */
class FailureScreen extends Component<{ children: ReactNode }, { error: Error | null }> {
  state = { error: null as Error | null };
  static getDerivedStateFromError(error: Error) {
    return { error };
  }
  render() {
    if (!this.state.error) return this.props.children;
    return (
      <View style={{ padding: 24 }}>
        <Text style={[common.cardTitle, { color: colors.bad, marginBottom: 8 }]}>The console stopped because of a fault.</Text>
        <Text style={common.mono} selectable>
          {String(this.state.error.stack ?? this.state.error.message)}
        </Text>
        <View style={{ marginTop: 12, alignSelf: "flex-start" }}>
          <Button label="Start the console again" onPress={() => this.setState({ error: null })} />
        </View>
      </View>
    );
  }
}

function focusByTestId(testID: string) {
  document.querySelector<HTMLElement>(`[data-testid="${testID}"]`)?.focus();
}

function Console(props: { messages: ReactNode }) {
  const notify = useNotify();
  const linkEvents = useLinkEvents();
  const [tab, setTab] = useState<Tab>("console");
  const [settings, setSettings] = useState<Settings>(DEFAULT_SETTINGS);
  const [settingsRead, setSettingsRead] = useState(false);
  const [keepAwakeBusy, setKeepAwakeBusy] = useState(false);
  // The transfer on ota that runs, if any: the device holds one at a time.
  const [transfer, setTransfer] = useState<"firmware" | "wallpaper" | null>(null);
  const settingsNow = useRef(settings);
  settingsNow.current = settings;
  const log = useRef(new ChannelLog());
  // The link's own work outlives a render: it reaches the newest of these.
  const latest = useRef({ notify, linkEvents, saveSetting: (_device: KnownDevice) => {} });
  const [, linkChanged] = useReducer((n: number) => n + 1, 0);

  const logEntry = (channel: Channel | "link", device: string, fields: { bytes?: Uint8Array | null; ok?: boolean; note?: string }) => {
    const now = new Date();
    log.current.add({ channel, at: now.getTime(), time: clockTime(now), device, sent: false, bytes: fields.bytes ?? null, ok: fields.ok ?? true, note: fields.note });
  };

  const [connection] = useState(
    () =>
      new Connection({
        module: {
          connect: (what, id) => call("QuorloBle", what, TIME_LIMIT.connect, (ble) => ble.connect(id)),
          disconnect: (what) => call("QuorloBle", what, TIME_LIMIT.quick, (ble) => ble.disconnect()),
          writeOta: (what, base64) => call("QuorloBle", what, TIME_LIMIT.write, (ble) => ble.writeOta(base64)),
        },
        clock: {
          now: () => Date.now(),
          after: (ms, fn) => {
            const timer = setTimeout(fn, ms);
            return () => clearTimeout(timer);
          },
        },
        autoReconnect: () => settingsNow.current.autoReconnect,
        log: (device, note) => logEntry("link", device, { note }),
        notify: (level, text, about) => latest.current.notify(level, text, about),
        linked: (id) => latest.current.linkEvents.connected(id),
        disconnected: () => latest.current.linkEvents.disconnected(),
        remember: (device) => latest.current.saveSetting(device),
        changed: linkChanged,
      }),
  );
  useEffect(() => () => connection.dispose(), [connection]);
  const link = connection.link;
  const battery = connection.battery;

  useEffect(() => {
    if (!hasEventEmitter()) notify("error", "This host delivers no events: scan results and notifications cannot arrive.");
    void restoreSettings();
  }, []);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!event.ctrlKey || event.altKey || event.metaKey) return;
      const index = ["1", "2", "3", "4"].indexOf(event.key);
      if (index >= 0) {
        setTab(TABS[index].value);
      } else if (event.key === "k" || event.key === "f") {
        setTab("console");
        setTimeout(() => focusByTestId(event.key === "k" ? "command-input" : "log-search"), 0);
      } else {
        return;
      }
      event.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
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

  latest.current = { notify, linkEvents, saveSetting: (device) => void saveSetting("lastDevice", device) };

  useBleEvent("onConnectionState", (event) => connection.connectionState(event));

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
    logEntry(event.channel, device, { bytes, note: interpret(event.channel, bytes) });
  });

  useInterval(() => connection.tick(), 500);

  const connected = link.state === "connected";
  // Below this width the devices column gives up some room, so that the tools (a 3× wallpaper,
  // the log's controls) fit beside it.
  const narrow = useWindowWidth() < 1200;

  return (
    <View style={{ height: "100vh", backgroundColor: colors.background, padding: 12 }}>
      {/* Of fixed height: the battery's second line comes and goes without moving anything. */}
      <View style={[common.row, { marginBottom: 12, height: 34 }]}>
        <Text style={{ fontSize: 20, fontWeight: "700", color: colors.text, marginRight: 16 }}>Q5 Console</Text>
        <Text style={[common.muted, { flex: 1 }]} numberOfLines={1}>
          Scan, connect, send commands, update firmware and send wallpapers.
        </Text>
        <BatteryGauge level={battery} link={link} />
        <LabeledSwitch
          testID="keep-awake"
          label="Keep screen awake"
          value={settings.keepAwake}
          disabled={!settingsRead || keepAwakeBusy}
          onValueChange={(on) => void toggleKeepAwake(on)}
        />
      </View>
      <View style={[common.row, { flex: 1, alignItems: "stretch", minHeight: 0 }]}>
        <View style={{ width: narrow ? 290 : 340, marginRight: 12, minHeight: 0 }}>
          <DevicePanel
            link={link}
            lastDevice={settings.lastDevice}
            autoReconnect={settings.autoReconnect}
            onAutoReconnect={(on) => {
              void saveSetting("autoReconnect", on);
              if (!on) connection.stopReconnecting();
            }}
            onConnect={(d) => void connection.connect(d)}
            onCancel={() => connection.cancelConnect()}
            onDisconnect={() => void connection.disconnect()}
            onStopReconnecting={() => connection.stopReconnecting()}
          />
        </View>
        <View style={{ flex: 1, minWidth: 0 }}>
          <View style={[common.row, { marginBottom: 8 }]} accessibilityRole="tablist">
            {TABS.map((t, i) => (
              <Pressable
                key={t.value}
                testID={`tab-${t.value}`}
                accessibilityRole="tab"
                accessibilityLabel={`${t.label} (Ctrl+${i + 1})`}
                onPress={() => setTab(t.value)}
                style={({ focused }) => ({
                  ...focusRing(focused, -2),
                  paddingHorizontal: narrow ? 10 : 14,
                  paddingVertical: 7,
                  marginRight: 4,
                  borderTopLeftRadius: 6,
                  borderTopRightRadius: 6,
                  borderBottomWidth: 2,
                  borderColor: tab === t.value ? colors.accent : "transparent",
                  cursor: "pointer",
                })}
              >
                <Text style={{ fontSize: 14, fontWeight: tab === t.value ? "600" : "400", color: tab === t.value ? colors.accent : colors.text }}>
                  {t.label}
                </Text>
              </Pressable>
            ))}
          </View>
          {/* Every panel stays mounted so that its log and its transfer go on while another is shown. */}
          <View style={{ flex: 1, minHeight: 0, display: tab === "console" ? "flex" : "none" }}>
            <ConsolePanel
              connected={connected}
              device={link.id ? whoIs(link) : ""}
              log={log.current}
              onWriteFailed={(channel) => void connection.writeFailed(channel)}
            />
          </View>
          <View style={{ flex: 1, minHeight: 0, display: tab === "firmware" ? "flex" : "none" }}>
            <FirmwarePanel
              link={link}
              busy={transfer === "wallpaper"}
              onRunning={(on) => setTransfer(on ? "firmware" : null)}
              chunkSize={settings.chunkSize}
              keepAwake={settings.keepAwake}
              onChunkSize={(size) => void saveSetting("chunkSize", size)}
              onLinkLost={(reason) => connection.lost(reason)}
            />
          </View>
          <View style={{ flex: 1, minHeight: 0, display: tab === "wallpaper" ? "flex" : "none" }}>
            <WallpaperPanel
              battery={battery}
              link={link}
              chunkSize={settings.chunkSize}
              busy={transfer === "firmware"}
              onRunning={(on) => setTransfer(on ? "wallpaper" : null)}
              onLinkLost={(reason) => connection.lost(reason)}
            />
          </View>
          <View style={{ flex: 1, minHeight: 0, display: tab === "font" ? "flex" : "none" }}>
            <FontPanel />
          </View>
        </View>
      </View>
      {props.messages}
    </View>
  );
}

function BatteryGauge(props: { level: number | null; link: Link }) {
  const level = props.level === null ? null : Math.min(100, props.level);
  const color = level === null ? colors.border : level <= 15 ? colors.bad : level <= 35 ? colors.warn : colors.good;
  const open = isOpen(props.link);
  return (
    <View style={[common.row, { marginRight: 20, width: 180 }]} testID="battery">
      <View style={{ width: 34, height: 16, borderWidth: 2, borderColor: colors.muted, borderRadius: 3, padding: 1 }}>
        <View style={{ width: `${level ?? 0}%`, height: "100%", backgroundColor: color, borderRadius: 1 }} />
      </View>
      <View style={{ width: 3, height: 7, backgroundColor: colors.muted, marginRight: 8 }} />
      <View style={{ flex: 1, minWidth: 0 }}>
        <Text style={common.text} numberOfLines={1}>
          {level === null ? "Battery —" : `Battery ${level} %`}
        </Text>
        {level === null && (
          <Text style={common.muted} numberOfLines={1}>
            {open ? "sent when it changes" : props.link.state === "lost" ? "the link is lost" : "no device connected"}
          </Text>
        )}
      </View>
    </View>
  );
}
