// The console: devices on the left, the tools on the right, messages at the bottom. It also
// judges whether the link still stands, since the module does not report a link the device
// dropped.
import { Component, useEffect, useRef, useState, type ReactNode } from "react";
import { Pressable, Text, View, type Channel } from "react-native";
import { clockTime } from "../lib/async";
import { base64ToBytes, bytesToBase64 } from "../lib/bytes";
import { LinkWatch, reconnectDelayMs } from "../lib/link";
import { ChannelLog } from "../lib/logbuffer";
import { describeOtaReply, parseOtaReply, QUERY_FRAME } from "../lib/ota";
import { DEFAULT_SETTINGS, parseSettings, serializeSetting, SETTING_KEYS, type KnownDevice, SETTING_LABELS, type SettingKey, type Settings } from "../lib/settings";
import { call, hasEventEmitter, TIME_LIMIT } from "../native";
import { ConsolePanel, interpret } from "./ConsolePanel";
import { DevicePanel, type Link, whoIs } from "./DevicePanel";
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

const DISCONNECTED: Link = { state: "disconnected", id: "", name: "", since: 0 };

interface PendingConnect {
  device: KnownDevice;
  cancelled: boolean;
  /** What "onConnectionState" said during this connect. */
  reported: { connected: boolean; name: string } | null;
  /** Attempt number when the console reconnects by itself. */
  attempt: number | null;
}

function focusByTestId(testID: string) {
  document.querySelector<HTMLElement>(`[data-testid="${testID}"]`)?.focus();
}

function Console(props: { messages: ReactNode }) {
  const notify = useNotify();
  const linkEvents = useLinkEvents();
  const [tab, setTab] = useState<Tab>("console");
  const [link, setLinkState] = useState<Link>(DISCONNECTED);
  const [battery, setBattery] = useState<number | null>(null);
  const [settings, setSettings] = useState<Settings>(DEFAULT_SETTINGS);
  const [settingsRead, setSettingsRead] = useState(false);
  const [keepAwakeBusy, setKeepAwakeBusy] = useState(false);
  // The transfer on ota that runs, if any: the device holds one at a time.
  const [transfer, setTransfer] = useState<"firmware" | "wallpaper" | null>(null);
  // Async work reads the link as it is now, not as it was when the work began.
  const linkNow = useRef<Link>(DISCONNECTED);
  const setLink = (next: Link | ((l: Link) => Link)) => {
    linkNow.current = typeof next === "function" ? next(linkNow.current) : next;
    setLinkState(linkNow.current);
  };
  const pendingConnect = useRef<PendingConnect | null>(null);
  const watch = useRef<LinkWatch | null>(null);
  const reconnectTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const settingsNow = useRef(settings);
  settingsNow.current = settings;
  const log = useRef(new ChannelLog());
  // Answers owed to the console's own link checks: logged with the check, not as traffic.
  const checksOwed = useRef<((answer: string) => void)[]>([]);

  const logEntry = (channel: Channel | "link", device: string, fields: { bytes?: Uint8Array | null; ok?: boolean; note?: string }) => {
    const now = new Date();
    log.current.add({ channel, at: now.getTime(), time: clockTime(now), device, sent: false, bytes: fields.bytes ?? null, ok: fields.ok ?? true, note: fields.note });
  };
  const logLink = (device: KnownDevice, note: string) => logEntry("link", whoIs(device), { note });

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

  // ---- the link ----

  // Disconnects the console makes on its own account (a lost link, a cancelled connect); each
  // emits one "onConnectionState" that must not be read as news about a later connect.
  const releasing = useRef(0);
  const release = (what: string) => {
    releasing.current++;
    void call("QuorloBle", what, TIME_LIMIT.quick, (ble) => ble.disconnect()).catch(() => {
      releasing.current = Math.max(0, releasing.current - 1);
    });
  };

  const stopReconnecting = () => {
    if (reconnectTimer.current !== null) clearTimeout(reconnectTimer.current);
    reconnectTimer.current = null;
    setLink((l) => (l.state === "lost" ? { ...l, reconnectAt: null } : l));
  };

  const scheduleReconnect = (device: KnownDevice, attempt: number) => {
    const delay = reconnectDelayMs(attempt);
    setLink((l) => ({ ...l, state: "lost", attempt, reconnectAt: Date.now() + delay }));
    reconnectTimer.current = setTimeout(() => {
      reconnectTimer.current = null;
      void connect(device, attempt);
    }, delay);
  };

  /** The link is gone: say so, release the module's hold on the device, and maybe try again. */
  const linkLost = (reason: string) => {
    const l = linkNow.current;
    if (l.state !== "connected" && l.state !== "noCommandChannel") return;
    watch.current = null;
    setBattery(null);
    setLink({ ...l, state: "lost", reason, since: Date.now(), reconnectAt: null, attempt: 0 });
    logLink(l, `connection lost: ${reason}`);
    notify(
      "device",
      `Connection to ${whoIs(l)} lost: ${reason}.${settingsNow.current.autoReconnect ? " Reconnecting by itself." : " Press Reconnect when it is back."}`,
      { device: l.id, link: true },
    );
    release("Releasing the lost link");
    if (settingsNow.current.autoReconnect) scheduleReconnect({ id: l.id, name: l.name }, 1);
  };

  /**
   * A harmless write (a status query on ota): whether the device still takes writes, and its
   * answer (which comes with the write or not at all).
   */
  const probe = async (): Promise<{ ok: boolean; answer: string | null }> => {
    let settle: (answer: string | null) => void = () => {};
    const answer = new Promise<string | null>((resolve) => (settle = resolve));
    const owed = (text: string) => settle(text);
    checksOwed.current.push(owed);
    const ok = await call("QuorloBle", "Checking the link", TIME_LIMIT.write, (ble) => ble.writeOta(bytesToBase64(QUERY_FRAME))).catch(() => false);
    const timer = setTimeout(() => settle(null), ok ? 1000 : 0);
    const heard = await answer;
    clearTimeout(timer);
    checksOwed.current = checksOwed.current.filter((o) => o !== owed);
    return { ok, answer: heard };
  };
  const answered = (answer: string | null) => (answer ? ` (its answer: ${answer})` : "");

  /** A write failed: the link is lost, unless the device still takes a probe and only refused that write. */
  const writeFailed = async (channel: string) => {
    const w = watch.current;
    if (!w) return;
    const check = w.canProbe ? await probe() : null;
    const l = linkNow.current;
    if (check) logLink(l, `link check after a failed write to ${channel}: the device ${check.ok ? `took a status query${answered(check.answer)}: the link stands` : "did not take a status query"}`);
    if (check?.ok) {
      notify("error", `The device refused the write to ${channel}, though the link stands. Check what was sent.`, { device: linkNow.current.id });
      return;
    }
    if (watch.current !== w) return;
    w.writeFailed(channel);
    linkLost(w.reason);
  };

  useBleEvent("onConnectionState", (event) => {
    if (!event.connected && releasing.current > 0) {
      releasing.current--;
      return;
    }
    const pending = pendingConnect.current;
    if (pending) {
      pending.reported = { connected: event.connected, name: event.name };
      return;
    }
    // A connect the console gave up waiting for has finished after all: nobody wants that link.
    if (event.connected && linkNow.current.state !== "connected") {
      release("Closing a link that came too late");
      return;
    }
    if (!event.connected && linkNow.current.state !== "lost") {
      if (linkNow.current.id) logLink(linkNow.current, "the link was closed");
      watch.current = null;
      setLink(DISCONNECTED);
    }
  });

  useBleEvent("onNotify", (event) => {
    const l = linkNow.current;
    const open = l.state === "connected" || l.state === "noCommandChannel";
    let bytes: Uint8Array | null = null;
    try {
      bytes = base64ToBytes(event.base64);
    } catch {
      logEntry(event.channel, l.id ? whoIs(l) : "", { ok: false, note: `not Base64: ${event.base64.slice(0, 40)}` });
    }
    if (bytes && event.channel === "ota" && checksOwed.current.length > 0) {
      const reply = parseOtaReply(bytes);
      if (reply.kind === "status" && reply.transfer === "firmware") {
        checksOwed.current.shift()!(describeOtaReply(reply) ?? "");
        return;
      }
    }
    if (bytes) logEntry(event.channel, l.id ? whoIs(l) : "", { bytes, note: interpret(event.channel, bytes) });
    if (open) watch.current?.heard(Date.now());
    // The module keeps the battery of a closed link bound: only the open link's level counts.
    if (event.channel !== "battery" || !open) return;
    try {
      const value = base64ToBytes(event.base64);
      if (value.length > 0) setBattery(value[0]);
    } catch {
      // A malformed value is shown in the command log; the gauge keeps its last reading.
    }
  });


  // A quiet device is asked with a harmless write whether it is still there.
  useInterval(() => {
    const w = watch.current;
    if (!w || linkNow.current.state !== "connected" || !w.needsProbe(Date.now())) return;
    w.probeSent();
    const quiet = Math.round(w.quietFor(Date.now()) / 1000);
    void probe().then(({ ok, answer }) => {
      if (watch.current !== w) return;
      w.probeAnswered(ok, Date.now());
      const next = w.needsProbe(Number.MAX_SAFE_INTEGER) ? `checked again after ${Math.round(w.silenceLimit() / 1000)} s of quiet` : "no more checks until it is heard again";
      logLink(
        linkNow.current,
        ok ? `link check after ${quiet} s of quiet: the device took a status query${answered(answer)}; ${next}` : `link check after ${quiet} s of quiet: the device did not take a status query`,
      );
      if (w.verdict === "lost") linkLost(w.reason);
    });
  }, 500);

  const connect = async (device: KnownDevice, attempt: number | null = null) => {
    const again = linkNow.current.state === "lost" && linkNow.current.id === device.id;
    if (attempt === null) stopReconnecting();
    const pending: PendingConnect = { device, cancelled: false, reported: null, attempt };
    pendingConnect.current = pending;
    watch.current = null;
    setBattery(null);
    setLink({ state: "connecting", id: device.id, name: device.name, since: Date.now(), attempt: attempt ?? 0 });
    let connected = false;
    let failure: string | null = null;
    try {
      connected = await call("QuorloBle", `Connecting to ${whoIs(device)}`, TIME_LIMIT.connect, (ble) => ble.connect(device.id));
    } catch (error) {
      failure = (error as Error).message;
    } finally {
      if (pendingConnect.current === pending) pendingConnect.current = null;
    }
    if (pending.cancelled) {
      // The module finishes a connect it was asked to drop: close whatever it opened.
      logLink(device, `connect cancelled${connected ? " (the link it opened is closed)" : ""}`);
      release("Closing the cancelled link");
      return;
    }
    // The name the device reported; a typed address is not a name.
    const name = pending.reported?.name || device.name;
    const opened = { id: device.id, name, since: Date.now() };
    if (connected) {
      const w = new LinkWatch(Date.now());
      watch.current = w;
      // Whether the device takes the probe (a status query on ota); one without it is judged by
      // failed writes alone.
      void probe().then(({ ok, answer }) => {
        if (!ok) w.noProbes();
        logLink(opened, ok ? `link check: the device takes a status query on ota${answered(answer)}` : "link check: the device takes no status query on ota, so only failed writes tell a lost link");
      });
      logLink(opened, attempt !== null ? `reconnected by itself (attempt ${attempt})` : again ? "reconnected" : "connected");
      setLink({ ...opened, state: "connected" });
      linkEvents.connected(device.id);
      notify("info", `Connected to ${whoIs(opened)}.`);
      void saveSetting("lastDevice", { id: device.id, name });
    } else if (pending.reported && !pending.reported.connected) {
      watch.current = new LinkWatch(Date.now());
      setLink({ ...opened, state: "noCommandChannel" });
      logLink(opened, "connected, but it has no command channel (0x1F1F)");
      linkEvents.connected(device.id);
      notify("device", `${whoIs(opened)} has no command channel (0x1F1F): commands and firmware cannot be sent. Is it a Q5?`, { device: device.id });
    } else if (attempt !== null) {
      logLink(device, `reconnect attempt ${attempt} failed${failure ? `: ${failure}` : ""}`);
      scheduleReconnect(device, attempt + 1);
    } else {
      logLink(device, `could not connect${failure ? `: ${failure}` : ""}`);
      notify(
        "device",
        failure
          ? `${failure} Disconnect and try again.`
          : `Could not connect to ${whoIs(device)}: the device was not found or its services could not be read. Check that it is switched on and in range, then try again.`,
        { device: device.id, link: true },
      );
      setLink(DISCONNECTED);
    }
  };

  const cancelConnect = () => {
    const pending = pendingConnect.current;
    if (!pending) return;
    pending.cancelled = true;
    pendingConnect.current = null;
    stopReconnecting();
    setLink(DISCONNECTED);
    notify("info", `Connecting to ${whoIs(pending.device)} cancelled.`);
    release("Stopping the connect");
  };

  const disconnect = async () => {
    const l = linkNow.current;
    stopReconnecting();
    watch.current = null;
    setBattery(null);
    setLink(DISCONNECTED);
    linkEvents.disconnected();
    releasing.current++;
    if (l.id) logLink(l, "disconnected");
    try {
      await call("QuorloBle", "Disconnecting", TIME_LIMIT.quick, (ble) => ble.disconnect());
      if (l.id) notify("info", `Disconnected from ${whoIs(l)}.`);
    } catch (error) {
      releasing.current = Math.max(0, releasing.current - 1);
      notify("error", (error as Error).message);
    }
  };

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
              if (!on) stopReconnecting();
            }}
            onConnect={(d) => void connect(d)}
            onCancel={cancelConnect}
            onDisconnect={() => void disconnect()}
            onStopReconnecting={stopReconnecting}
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
              onWriteFailed={(channel) => void writeFailed(channel)}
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
              onLinkLost={(reason) => {
                watch.current?.lose(reason);
                linkLost(reason);
              }}
            />
          </View>
          <View style={{ flex: 1, minHeight: 0, display: tab === "wallpaper" ? "flex" : "none" }}>
            <WallpaperPanel
              battery={battery}
              link={link}
              chunkSize={settings.chunkSize}
              busy={transfer === "firmware"}
              onRunning={(on) => setTransfer(on ? "wallpaper" : null)}
              onLinkLost={(reason) => {
                watch.current?.lose(reason);
                linkLost(reason);
              }}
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
  const open = props.link.state === "connected" || props.link.state === "noCommandChannel";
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
