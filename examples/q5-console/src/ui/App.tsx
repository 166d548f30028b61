// The console: devices on the left, the tools on the right, messages at the bottom. The link
// itself is kept by src/lib/connection.ts (wired to the module in state.ts); this composes the panels.
import { Component, useEffect, useRef, useState, type ReactNode } from "react";
import { Pressable, ScrollView, Text, View } from "react-native";
import { isOpen, type Link, whoIs } from "../lib/connection";
import { ChannelLog } from "../lib/logbuffer";
import { ConsolePanel } from "./ConsolePanel";
import { DeviceInfoPanel } from "./DeviceInfoPanel";
import { DevicePanel } from "./DevicePanel";
import { KnownDevicesPanel } from "./KnownDevicesPanel";
import { PlotsPanel } from "./PlotsPanel";
import { seen } from "../lib/known";
import { FirmwarePanel } from "./FirmwarePanel";
import { FontPanel } from "./FontPanel";
import { useWindowSize } from "./hooks";
import { MessagesProvider } from "./messages";
import { useConnection, useSettings } from "./state";
import { colors, common } from "./theme";
import { WallpaperPanel } from "./WallpaperPanel";
import { Button, focusRing, LabeledSwitch } from "./widgets";
import { PAUSE_LOG_EVENT, shortcut } from "../lib/keys";

type Tab = "console" | "firmware" | "wallpaper" | "font" | "device";
const TABS: readonly { value: Tab; label: string }[] = [
  { value: "console", label: "Commands" },
  { value: "firmware", label: "Firmware update" },
  { value: "wallpaper", label: "Wallpaper" },
  { value: "font", label: "Fonts" },
  { value: "device", label: "Device" },
];

/** The keys the console answers to, as the message bar lists them when it has nothing to say. */
export const SHORTCUTS = "Keys: Ctrl+1–5 tabs · Ctrl+K command box · ↑/↓ earlier commands · Ctrl+F search the log · Ctrl+P pause the log";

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
  const [tab, setTab] = useState<Tab>("console");
  // The transfer on ota that runs, if any: the device holds one at a time.
  const [transfer, setTransfer] = useState<"firmware" | "wallpaper" | null>(null);
  const log = useRef(new ChannelLog());
  const { settings, settingsRead, keepAwakeBusy, saveSetting, toggleKeepAwake } = useSettings();
  const connection = useConnection(log.current, settings.autoReconnect, (device) => {
    void saveSetting("lastDevice", device);
    void saveSetting("knownDevices", seen(settings.knownDevices, device, Date.now()));
  });
  const link = connection.link;
  const battery = connection.battery;

  // Listened to before the page's controls: a text field keeps the keys it handles to itself.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const action = shortcut(event);
      if (action === null) return;
      if (action === "leave") {
        (document.activeElement as HTMLElement | null)?.blur();
      } else if (typeof action === "number") {
        setTab(TABS[action].value);
      } else if (action === "pause") {
        window.dispatchEvent(new Event(PAUSE_LOG_EVENT));
      } else {
        setTab("console");
        setTimeout(() => focusByTestId(action === "command" ? "command-input" : "log-search"), 0);
      }
      event.preventDefault();
      event.stopPropagation();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  const connected = link.state === "connected";
  // Below this width the devices column gives up some room, so that the tools (a 3× wallpaper,
  // the log's controls) fit beside it.
  const narrow = useWindowSize().width < 1200;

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
          <TabBar tab={tab} narrow={narrow} onTab={setTab} />
          {/* Every panel stays mounted so that its log and its transfer go on while another is shown. */}
          <View style={{ flex: 1, minHeight: 0, display: tab === "console" ? "flex" : "none" }}>
            <ConsolePanel
              connected={connected}
              device={link.id ? whoIs(link) : ""}
              log={log.current}
              onWriteFailed={(channel, refused) => void connection.writeFailed(channel, refused)}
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
          <ScrollView style={{ flex: 1, minHeight: 0, display: tab === "device" ? "flex" : "none" }}>
            <DeviceInfoPanel link={link} chunkSize={settings.chunkSize} />
            <KnownDevicesPanel devices={settings.knownDevices} link={link} onConnect={(d) => void connection.connect(d)} />
            <PlotsPanel battery={battery} />
          </ScrollView>
        </View>
      </View>
      {props.messages}
    </View>
  );
}

function TabBar(props: { tab: Tab; narrow: boolean; onTab: (tab: Tab) => void }) {
  return (
    <View style={[common.row, { marginBottom: 8 }]} accessibilityRole="tablist">
      {TABS.map((t, i) => (
        <Pressable
          key={t.value}
          testID={`tab-${t.value}`}
          accessibilityRole="tab"
          accessibilityLabel={`${t.label} (Ctrl+${i + 1})`}
          onPress={() => props.onTab(t.value)}
          style={({ focused }) => ({
            ...focusRing(focused, -2),
            paddingHorizontal: props.narrow ? 7 : 14,
            paddingVertical: 7,
            marginRight: 4,
            borderTopLeftRadius: 6,
            borderTopRightRadius: 6,
            borderBottomWidth: 2,
            borderColor: props.tab === t.value ? colors.accent : "transparent",
            cursor: "pointer",
          })}
        >
          <Text style={{ fontSize: 14, fontWeight: props.tab === t.value ? "600" : "400", color: props.tab === t.value ? colors.accent : colors.text }}>
            {t.label}
          </Text>
        </Pressable>
      ))}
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
