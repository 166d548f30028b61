// The console: devices on the left, the tools on the right, messages at the bottom.
import { Component, useEffect, useRef, useState, type ReactNode } from "react";
import { Pressable, Text, View } from "react-native-web";
import { base64ToBytes } from "../lib/bytes";
import { DEFAULT_SETTINGS, parseSettings, serializeSetting, SETTING_KEYS, type KnownDevice, SETTING_LABELS, type SettingKey, type Settings } from "../lib/settings";
import { call, hasEventEmitter, TIME_LIMIT } from "../native";
import { ConsolePanel } from "./ConsolePanel";
import { DevicePanel, type Link } from "./DevicePanel";
import { FirmwarePanel } from "./FirmwarePanel";
import { FontPanel } from "./FontPanel";
import { useBleEvent } from "./hooks";
import { MessagesProvider, useNotify } from "./messages";
import { colors, common } from "./theme";
import { WallpaperPanel } from "./WallpaperPanel";
import { Button, LabeledSwitch } from "./widgets";

type Tab = "console" | "firmware" | "wallpaper" | "font";
const TABS: readonly { value: Tab; label: string }[] = [
  { value: "console", label: "Commands" },
  { value: "firmware", label: "Firmware update" },
  { value: "wallpaper", label: "Wallpaper" },
  { value: "font", label: "Fonts" },
];

export function App() {
  return (
    <FailureScreen>
      <MessagesProvider>{(strip) => <Console messages={strip} />}</MessagesProvider>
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

function Console(props: { messages: ReactNode }) {
  const notify = useNotify();
  const [tab, setTab] = useState<Tab>("console");
  const [link, setLink] = useState<Link>({ state: "disconnected", id: "", name: "" });
  const [battery, setBattery] = useState<number | null>(null);
  const [settings, setSettings] = useState<Settings>(DEFAULT_SETTINGS);
  const [settingsRead, setSettingsRead] = useState(false);
  const [keepAwakeBusy, setKeepAwakeBusy] = useState(false);
  // The connect that is waiting for its answer, so that its event and its result tell one story.
  const pendingConnect = useRef<{ device: KnownDevice; openedWithoutCommands: boolean; reportedName: string } | null>(null);

  useEffect(() => {
    if (!hasEventEmitter()) notify("error", "This host delivers no events: scan results and notifications cannot arrive.");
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
    } catch (error) {
      notify("error", (error as Error).message);
    } finally {
      setKeepAwakeBusy(false);
    }
  };

  useBleEvent("onConnectionState", (event) => {
    // "connected" false during a connect means the device opened without the command channel.
    const opened = pendingConnect.current !== null && !event.connected;
    if (opened && pendingConnect.current) {
      pendingConnect.current.openedWithoutCommands = true;
      pendingConnect.current.reportedName = event.name;
    }
    setLink({ state: event.connected ? "connected" : opened ? "noCommandChannel" : "disconnected", id: event.id, name: event.name });
  });

  useBleEvent("onNotify", (event) => {
    if (event.channel !== "battery") return;
    try {
      const value = base64ToBytes(event.base64);
      if (value.length > 0) setBattery(value[0]);
    } catch {
      // A malformed value is shown in the command log; the gauge keeps its last reading.
    }
  });

  useBleEvent("onLog", (event) => notify("info", `Bluetooth: ${JSON.stringify(event)}`));

  const connect = async (device: KnownDevice) => {
    const who = device.name || device.id;
    const pending = { device, openedWithoutCommands: false, reportedName: "" };
    pendingConnect.current = pending;
    setLink({ state: "connecting", id: device.id, name: device.name });
    try {
      const connected = await call("QuorloBle", `Connecting to ${who}`, TIME_LIMIT.connect, (ble) => ble.connect(device.id));
      if (connected) {
        notify("info", `Connected to ${who}.`);
        void saveSetting("lastDevice", { id: device.id, name: device.name || who });
      } else if (pending.openedWithoutCommands) {
        notify("error", `${pending.reportedName || who} has no command channel (0x1F1F): commands and firmware cannot be sent. Is it a Q5?`);
      } else {
        notify("error", `Could not connect to ${who}: the device was not found or its services could not be read. Check that it is switched on and in range, then try again.`);
        setLink({ state: "disconnected", id: "", name: "" });
      }
    } catch (error) {
      notify("error", `${(error as Error).message} Disconnect and try again.`);
      setLink((l) => (l.state === "connecting" ? { state: "disconnected", id: "", name: "" } : l));
    } finally {
      if (pendingConnect.current === pending) pendingConnect.current = null;
    }
  };

  const disconnect = async () => {
    const who = link.name || link.id;
    try {
      await call("QuorloBle", "Disconnecting", TIME_LIMIT.quick, (ble) => ble.disconnect());
      if (who) notify("info", `Disconnected from ${who}.`);
    } catch (error) {
      notify("error", (error as Error).message);
    } finally {
      setLink({ state: "disconnected", id: "", name: "" });
    }
  };

  const connected = link.state === "connected";

  return (
    <View style={{ height: "100vh", backgroundColor: colors.background, padding: 12 }}>
      <View style={[common.row, { marginBottom: 12 }]}>
        <Text style={{ fontSize: 20, fontWeight: "700", color: colors.text, marginRight: 16 }}>Q5 Console</Text>
        <Text style={[common.muted, { flex: 1 }]}>Scan, connect, send commands, update firmware and prepare wallpapers.</Text>
        <BatteryGauge level={battery} />
        <LabeledSwitch
          testID="keep-awake"
          label="Keep screen awake"
          value={settings.keepAwake}
          disabled={!settingsRead || keepAwakeBusy}
          onValueChange={(on) => void toggleKeepAwake(on)}
        />
      </View>
      <View style={[common.row, { flex: 1, alignItems: "stretch", minHeight: 0 }]}>
        <View style={{ width: 340, marginRight: 12 }}>
          <DevicePanel link={link} lastDevice={settings.lastDevice} onConnect={(d) => void connect(d)} onDisconnect={() => void disconnect()} />
        </View>
        <View style={{ flex: 1, minWidth: 0 }}>
          <View style={[common.row, { marginBottom: 8 }]}>
            {TABS.map((t) => (
              <Pressable
                key={t.value}
                testID={`tab-${t.value}`}
                accessibilityRole="tab"
                onPress={() => setTab(t.value)}
                style={{
                  paddingHorizontal: 14,
                  paddingVertical: 7,
                  marginRight: 4,
                  borderTopLeftRadius: 6,
                  borderTopRightRadius: 6,
                  borderBottomWidth: 2,
                  borderColor: tab === t.value ? colors.accent : "transparent",
                  cursor: "pointer",
                }}
              >
                <Text style={{ fontSize: 14, fontWeight: tab === t.value ? "600" : "400", color: tab === t.value ? colors.accent : colors.text }}>
                  {t.label}
                </Text>
              </Pressable>
            ))}
          </View>
          {/* Every panel stays mounted so that its log and its transfer go on while another is shown. */}
          <View style={{ flex: 1, minHeight: 0, display: tab === "console" ? "flex" : "none" }}>
            <ConsolePanel connected={connected} />
          </View>
          <View style={{ flex: 1, minHeight: 0, display: tab === "firmware" ? "flex" : "none" }}>
            <FirmwarePanel
              connected={connected}
              chunkSize={settings.chunkSize}
              onChunkSize={(size) => void saveSetting("chunkSize", size)}
            />
          </View>
          <View style={{ flex: 1, minHeight: 0, display: tab === "wallpaper" ? "flex" : "none" }}>
            <WallpaperPanel battery={battery} />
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

function BatteryGauge(props: { level: number | null }) {
  const level = props.level === null ? null : Math.min(100, props.level);
  const color = level === null ? colors.border : level <= 15 ? colors.bad : level <= 35 ? colors.warn : colors.good;
  return (
    <View style={[common.row, { marginRight: 20 }]} testID="battery">
      <View style={{ width: 34, height: 16, borderWidth: 2, borderColor: colors.muted, borderRadius: 3, padding: 1 }}>
        <View style={{ width: `${level ?? 0}%`, height: "100%", backgroundColor: color, borderRadius: 1 }} />
      </View>
      <View style={{ width: 3, height: 7, backgroundColor: colors.muted, marginRight: 8 }} />
      <Text style={common.text}>{level === null ? "Battery —" : `Battery ${level} %`}</Text>
    </View>
  );
}
