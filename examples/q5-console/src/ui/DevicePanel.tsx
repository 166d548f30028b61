// Scanning, the live list of Q5 devices, and connecting to one of them.
import { useRef, useState } from "react";
import { ActivityIndicator, ScrollView, Text, TextInput, View } from "react-native-web";
import type { KnownDevice } from "../lib/settings";
import { call, TIME_LIMIT } from "../native";
import { useBleEvent, useInterval } from "./hooks";
import { useNotify } from "./messages";
import { colors, common, MONO_FONT } from "./theme";
import { Button, Card, LabeledSwitch } from "./widgets";

export type LinkState = "disconnected" | "connecting" | "connected" | "noCommandChannel";

export interface Link {
  state: LinkState;
  id: string;
  name: string;
}

interface SeenDevice {
  id: string;
  name: string;
  rssi: number;
  lastSeen: number;
  advertisements: number;
}

/** A device not heard from for this long is shown as out of reach. */
const STALE_MS = 10_000;

function signalBars(rssi: number): number {
  if (rssi >= -55) return 4;
  if (rssi >= -67) return 3;
  if (rssi >= -80) return 2;
  if (rssi >= -90) return 1;
  return 0;
}

function SignalBars(props: { rssi: number; stale: boolean }) {
  const bars = signalBars(props.rssi);
  return (
    <View style={[common.row, { alignItems: "flex-end", height: 14, marginRight: 8 }]}>
      {[1, 2, 3, 4].map((n) => (
        <View
          key={n}
          style={{
            width: 4,
            height: 3 + n * 3,
            marginRight: 1,
            borderRadius: 1,
            backgroundColor: n <= bars && !props.stale ? colors.good : colors.border,
          }}
        />
      ))}
    </View>
  );
}

export function DevicePanel(props: {
  link: Link;
  lastDevice: KnownDevice | null;
  onConnect: (device: KnownDevice) => void;
  onDisconnect: () => void;
}) {
  const notify = useNotify();
  const [scanning, setScanning] = useState(false);
  const [scanBusy, setScanBusy] = useState(false);
  const [devices, setDevices] = useState<SeenDevice[]>([]);
  const [now, setNow] = useState(() => Date.now());
  const [address, setAddress] = useState("");
  const [highPriority, setHighPriority] = useState(false);
  const seen = useRef(new Map<string, SeenDevice>());
  const dirty = useRef(false);

  // Advertisements can come many times a second: collect them and redraw the list a few times a second.
  useBleEvent("onScanResult", (result) => {
    const previous = seen.current.get(result.id);
    seen.current.set(result.id, {
      id: result.id,
      name: result.name,
      rssi: result.rssi,
      lastSeen: Date.now(),
      advertisements: (previous?.advertisements ?? 0) + 1,
    });
    dirty.current = true;
  });
  useInterval(() => {
    setNow(Date.now());
    if (!dirty.current) return;
    dirty.current = false;
    setDevices([...seen.current.values()].sort((a, b) => b.rssi - a.rssi || a.name.localeCompare(b.name)));
  }, 300);

  const startScan = async () => {
    setScanBusy(true);
    try {
      await call("QuorloBle", "Starting the scan", TIME_LIMIT.scan, (ble) => ble.startScan());
      setScanning(true);
    } catch (error) {
      notify("error", `${(error as Error).message} Check that Bluetooth is switched on.`);
    } finally {
      setScanBusy(false);
    }
  };

  const stopScan = async () => {
    setScanBusy(true);
    try {
      await call("QuorloBle", "Stopping the scan", TIME_LIMIT.scan, (ble) => ble.stopScan());
    } catch (error) {
      notify("error", (error as Error).message);
    } finally {
      setScanning(false);
      setScanBusy(false);
    }
  };

  const connect = async (device: KnownDevice) => {
    // Scanning while connecting slows the link set-up on most adapters.
    if (scanning) await stopScan();
    props.onConnect(device);
  };

  const connectToAddress = () => {
    const id = address.trim().replace(/[:\s-]/g, "").toUpperCase();
    if (!/^[0-9A-F]{1,16}$/.test(id)) {
      notify("error", "Type the device's address as hexadecimal digits, for example C0FFEE123456 or C0:FF:EE:12:34:56.");
      return;
    }
    void connect({ id, name: "" });
  };

  const toggleHighPriority = async (value: boolean) => {
    setHighPriority(value);
    try {
      await call("QuorloBle", "Changing the link priority", TIME_LIMIT.quick, (ble) => ble.setHighPriority(value));
    } catch (error) {
      setHighPriority(!value);
      notify("error", (error as Error).message);
    }
  };

  const { link } = props;
  const linkBusy = link.state === "connecting";
  const linkOpen = link.state === "connected" || link.state === "noCommandChannel";

  return (
    <View style={{ flex: 1 }}>
      <Card
        title="Devices"
        right={
          <View style={common.row}>
            {scanning && <ActivityIndicator size="small" color={colors.accent} />}
            <View style={{ width: 8 }} />
            <Button
              testID="scan-toggle"
              label={scanning ? "Stop scan" : "Scan"}
              kind={scanning ? "secondary" : "primary"}
              disabled={scanBusy}
              onPress={scanning ? stopScan : startScan}
            />
          </View>
        }
        style={{ flex: 1 }}
      >
        <Text style={[common.muted, { marginBottom: 6 }]}>
          {scanning
            ? "Scanning for devices named QL_Q5… or QL-Q5…; the list follows their signal live."
            : devices.length === 0
              ? "Press Scan to look for Q5 devices nearby."
              : "Scan stopped. Devices found stay connectable."}
        </Text>
        <ScrollView style={{ flex: 1, minHeight: 120 }} testID="scan-list">
          {devices.map((d) => {
            const stale = now - d.lastSeen > STALE_MS;
            const current = linkOpen && link.id === d.id;
            return (
              <View
                key={d.id}
                testID={`device-${d.id}`}
                style={[
                  common.row,
                  {
                    paddingVertical: 6,
                    paddingHorizontal: 6,
                    borderRadius: 6,
                    marginBottom: 4,
                    backgroundColor: current ? colors.infoBackground : colors.subtle,
                    opacity: stale ? 0.55 : 1,
                  },
                ]}
              >
                <SignalBars rssi={d.rssi} stale={stale} />
                <View style={{ flex: 1 }}>
                  <Text style={[common.text, { fontWeight: "600" }]} numberOfLines={1}>
                    {d.name}
                  </Text>
                  <Text style={common.muted}>
                    <Text style={{ fontFamily: MONO_FONT }}>{d.id}</Text>
                    {`  ·  ${d.rssi} dBm`}
                    {stale ? `  ·  not heard for ${Math.round((now - d.lastSeen) / 1000)} s` : ""}
                  </Text>
                </View>
                <Button
                  testID={`connect-${d.id}`}
                  label={current ? (link.state === "connected" ? "Connected" : "Open") : "Connect"}
                  kind="primary"
                  disabled={linkBusy || current}
                  onPress={() => void connect({ id: d.id, name: d.name })}
                />
              </View>
            );
          })}
        </ScrollView>
        <View style={[common.row, { marginTop: 8 }]}>
          <TextInput
            testID="address-input"
            style={[common.input, { flex: 1, marginRight: 8, fontFamily: MONO_FONT }]}
            placeholder="or connect by address (hex)"
            placeholderTextColor={colors.muted}
            value={address}
            onChangeText={setAddress}
            onSubmitEditing={connectToAddress}
          />
          <Button label="Connect" disabled={linkBusy || address.trim() === ""} onPress={connectToAddress} />
        </View>
      </Card>

      <Card title="Connection">
        <View style={[common.row, { marginBottom: 8 }]}>
          <View
            style={{
              width: 10,
              height: 10,
              borderRadius: 5,
              marginRight: 8,
              backgroundColor:
                link.state === "connected" ? colors.good : link.state === "disconnected" ? colors.border : colors.warn,
            }}
          />
          <Text testID="link-state" style={[common.text, { flex: 1 }]} numberOfLines={2}>
            {describeLink(link)}
          </Text>
          {linkBusy && <ActivityIndicator size="small" color={colors.accent} />}
        </View>
        <View style={[common.row, { flexWrap: "wrap" }]}>
          <Button testID="disconnect" label="Disconnect" kind="danger" disabled={!linkOpen} onPress={props.onDisconnect} />
          {props.lastDevice && !linkOpen && (
            <Button
              testID="reconnect-last"
              label={`Reconnect ${props.lastDevice.name || props.lastDevice.id}`}
              disabled={linkBusy}
              onPress={() => props.lastDevice && void connect(props.lastDevice)}
            />
          )}
        </View>
        <View style={{ marginTop: 8 }}>
          <LabeledSwitch
            testID="high-priority"
            label="High-priority link"
            value={highPriority}
            onValueChange={toggleHighPriority}
          />
        </View>
      </Card>
    </View>
  );
}

export function describeLink(link: Link): string {
  const who = link.name || link.id;
  switch (link.state) {
    case "connecting":
      return `Connecting to ${who}…`;
    case "connected":
      return `Connected to ${who}${link.name ? ` (${link.id})` : ""}`;
    case "noCommandChannel":
      return `${who} is open but has no command channel (0x1F1F)`;
    default:
      return "Not connected";
  }
}
