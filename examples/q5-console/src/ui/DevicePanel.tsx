// Scanning, the list of Q5 devices, and the connection to one of them.
import { useRef, useState } from "react";
import { ActivityIndicator, ScrollView, Text, TextInput, View } from "react-native";
import { formatAddress, isOpen, type Link, parseAddress, whoIs } from "../lib/connection";
import { ScanList, type SortKey } from "../lib/scanlist";
import type { KnownDevice } from "../lib/settings";
import { call, TIME_LIMIT } from "../native";
import { useBleEvent, useInterval } from "./hooks";
import { useLinkEvents, useNotify } from "./messages";
import { colors, common, MONO_FONT } from "./theme";
import { Button, Card, ClippedText, LabeledSwitch, Segmented } from "./widgets";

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

const SORTS: readonly { value: SortKey; label: string }[] = [
  { value: "seen", label: "First seen" },
  { value: "name", label: "Name" },
  { value: "signal", label: "Signal" },
];

export function DevicePanel(props: {
  link: Link;
  lastDevice: KnownDevice | null;
  autoReconnect: boolean;
  onAutoReconnect: (on: boolean) => void;
  onConnect: (device: KnownDevice) => void;
  onCancel: () => void;
  onDisconnect: () => void;
  onStopReconnecting: () => void;
}) {
  const notify = useNotify();
  const linkEvents = useLinkEvents();
  const [scanning, setScanning] = useState(false);
  const [scanBusy, setScanBusy] = useState(false);
  // Why the platform ended the scan by itself (the radio switched off, the adapter removed).
  const [scanEnded, setScanEnded] = useState<string | null>(null);
  const list = useRef(new ScanList());
  const [, setVersion] = useState(0);
  const [sortedBy, setSortedBy] = useState<SortKey>("seen");
  const [filter, setFilter] = useState("");
  const [now, setNow] = useState(() => Date.now());
  const [address, setAddress] = useState("");
  const [highPriority, setHighPriority] = useState(false);
  const dirty = useRef(false);

  // Advertisements can come many times a second: collect them and redraw a few times a second.
  // Rows keep their places; only a sort the person asks for moves them.
  useBleEvent("onScanResult", (result) => {
    list.current.update(result, Date.now());
    dirty.current = true;
  });
  useBleEvent("onScanStopped", (event) => {
    const why = typeof event?.message === "string" && event.message.trim() ? event.message.trim() : "The platform ended it.";
    setScanning(false);
    setScanEnded(why);
    notify("error", `Scanning stopped: ${why}`, { device: "", scan: true });
  });
  useInterval(() => {
    setNow(Date.now());
    if (!dirty.current) return;
    dirty.current = false;
    setVersion((v) => v + 1);
  }, 300);

  const sort = (key: SortKey) => {
    list.current.sort(key);
    setSortedBy(key);
    setVersion((v) => v + 1);
  };

  const startScan = async () => {
    setScanBusy(true);
    try {
      await call("QuorloBle", "Starting the scan", TIME_LIMIT.scan, (ble) => ble.startScan());
      setScanning(true);
      setScanEnded(null);
      linkEvents.scanning();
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
      setScanEnded(null);
      setScanBusy(false);
    }
  };

  const connect = async (device: KnownDevice) => {
    // Scanning while connecting slows the link set-up on most adapters.
    if (scanning) await stopScan();
    props.onConnect(device);
  };

  const connectToAddress = () => {
    // Checked before anything else: a mistyped address must not drop the link that stands.
    const parsed = parseAddress(address);
    if ("problem" in parsed) {
      notify("error", `${parsed.problem}${isOpen(props.link) ? ` The link to ${whoIs(props.link)} stays as it is.` : ""}`);
      return;
    }
    const { id } = parsed;
    // A name it advertised before, if the scan saw it; else none (the address is not a name).
    const seen = list.current.rows().find((d) => d.id === id);
    void connect({ id, name: seen?.name ?? "" });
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
  const rows = list.current.rows(filter);
  // A device heard just now is opened at once; any other must first be found.
  const heardNow = list.current.rows().some((d) => d.id === link.id && now - d.lastSeen < STALE_MS);
  const total = list.current.size;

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
        style={{ flex: 1, minHeight: 0 }}
      >
        <Text testID="scan-status" style={[common.muted, { marginBottom: 6 }]}>
          {scanning
            ? "Scanning for devices named QL_Q5… or QL-Q5…; rows stay in place while signals change."
            : scanEnded
              ? `Scanning stopped: ${scanEnded} Press Scan to look again once Bluetooth is back.`
              : total === 0
              ? "Press Scan to look for Q5 devices nearby."
              : "Scan stopped. Devices found stay connectable."}
        </Text>
        <View style={[common.row, { marginBottom: 6 }]}>
          <Segmented testID="scan-sort" options={SORTS} value={sortedBy} onChange={sort} />
          <TextInput
            testID="scan-filter"
            style={[common.input, { flex: 1, minWidth: 0, marginLeft: 8, paddingVertical: 4 }]}
            placeholder="filter by name"
            placeholderTextColor={colors.muted}
            value={filter}
            onChangeText={setFilter}
          />
        </View>
        {sortedBy !== "seen" && (
          <Text style={[common.muted, { marginBottom: 4 }]}>{`Sorted by ${sortedBy} once; new devices join at the end. Press ${sortedBy === "name" ? "Name" : "Signal"} again to sort anew.`}</Text>
        )}
        <ScrollView style={{ flex: 1, minHeight: 48 }} testID="scan-list">
          {rows.map((d) => {
            const current = (linkOpen || linkBusy) && link.id === d.id;
            // A connected Q5 stops advertising: its silence is not absence.
            const stale = !current && now - d.lastSeen > STALE_MS;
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
                <SignalBars rssi={d.rssi} stale={stale || current} />
                <View style={{ flex: 1 }}>
                  <Text style={[common.text, { fontWeight: "600" }]} numberOfLines={1}>
                    {d.name}
                  </Text>
                  <Text style={common.muted}>
                    <Text style={{ fontFamily: MONO_FONT }}>{formatAddress(d.id)}</Text>
                    {current ? "  ·  this link" : `  ·  ${d.rssi} dBm`}
                    {stale ? `  ·  not heard for ${Math.round((now - d.lastSeen) / 1000)} s` : ""}
                  </Text>
                </View>
                <Button
                  testID={`connect-${d.id}`}
                  label={current ? (link.state === "connected" ? "Connected" : linkBusy ? "Connecting" : "Open") : "Connect"}
                  kind="primary"
                  disabled={linkBusy || current}
                  onPress={() => void connect({ id: d.id, name: d.name })}
                />
              </View>
            );
          })}
          {total > 0 && rows.length === 0 && <Text style={common.muted}>{`No device name matches "${filter}".`}</Text>}
        </ScrollView>
        <View style={[common.row, { marginTop: 8 }]}>
          <TextInput
            testID="address-input"
            style={[common.input, { flex: 1, minWidth: 0, marginRight: 8, fontFamily: MONO_FONT }]}
            placeholder="or connect by address (hex)"
            placeholderTextColor={colors.muted}
            value={address}
            onChangeText={setAddress}
            onSubmitEditing={connectToAddress}
            blurOnSubmit={false}
          />
          <Button testID="address-connect" label="Connect" disabled={linkBusy || address.trim() === ""} onPress={connectToAddress} />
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
                link.state === "connected" ? colors.good : link.state === "lost" ? colors.bad : link.state === "disconnected" ? colors.border : colors.warn,
            }}
          />
          <ClippedText testID="link-state" text={describeLink(link, now, heardNow)} style={[common.text, { flex: 1, color: link.state === "lost" ? colors.bad : colors.text }]} lines={2} />
          {linkBusy && <ActivityIndicator size="small" color={colors.accent} />}
        </View>
        {(linkBusy || link.state === "lost") && (
          <Text testID="link-detail" style={[common.muted, { marginBottom: 8 }]}>
            {linkBusy
              ? heardNow
                ? "Opening the device and reading its services."
                : "Looking for the device, then opening it: it must be switched on and in range. Cancel stops."
              : `${link.reason ? `Why: ${link.reason}. ` : ""}${
                  link.reconnectAt ? `Next try in ${Math.max(0, Math.ceil((link.reconnectAt - now) / 1000))} s (attempt ${link.attempt}).` : "Nothing is sent until the link is back."
                }`}
          </Text>
        )}
        <View style={[common.row, { flexWrap: "wrap" }]}>
          {linkBusy ? (
            <Button testID="cancel-connect" label="Cancel" kind="danger" onPress={props.onCancel} />
          ) : (
            <Button testID="disconnect" label="Disconnect" kind="danger" disabled={!linkOpen && link.state !== "lost"} onPress={props.onDisconnect} />
          )}
          {link.state === "lost" && (
            <Button testID="reconnect" label="Reconnect" kind="primary" onPress={() => void connect({ id: link.id, name: link.name })} />
          )}
          {link.state === "lost" && link.reconnectAt && <Button testID="stop-reconnecting" label="Stop trying" onPress={props.onStopReconnecting} />}
          {props.lastDevice && link.state === "disconnected" && (
            <Button
              testID="reconnect-last"
              label={`Reconnect ${whoIs(props.lastDevice)}`}
              onPress={() => props.lastDevice && void connect(props.lastDevice)}
            />
          )}
        </View>
        <View style={{ marginTop: 8 }}>
          <LabeledSwitch testID="auto-reconnect" label="Reconnect by itself when the link is lost" value={props.autoReconnect} onValueChange={props.onAutoReconnect} />
          <View style={{ height: 6 }} />
          <LabeledSwitch testID="high-priority" label="High-priority link" value={highPriority} onValueChange={toggleHighPriority} />
          <Text style={[common.muted, { marginTop: 2 }]}>
            Asks for a faster link. This Bluetooth layer accepts the request and leaves the link as it is.
          </Text>
        </View>
      </Card>
    </View>
  );
}

/** The link in a few words; `heardNow`: the scan has just heard the device (nothing to look for). */
export function describeLink(link: Link, now: number, heardNow: boolean): string {
  const who = whoIs(link);
  const seconds = Math.max(0, Math.floor((now - link.since) / 1000));
  switch (link.state) {
    case "connecting":
      return `${link.attempt ? `Reconnecting to ${who} (attempt ${link.attempt})` : heardNow ? `Connecting to ${who}` : `Looking for ${who}`}… ${seconds} s`;
    case "connected":
      return `Connected to ${who}${link.name ? ` (${formatAddress(link.id)})` : ""}`;
    case "noCommandChannel":
      return `${who} is open but has no command channel (0x1F1F)`;
    case "lost":
      return `Connection lost: ${who}`;
    default:
      return "Not connected";
  }
}
