// Scan for a Q5, connect, send a line of text and show what the device echoes back.
import { memo, useEffect, useRef, useState, type RefObject } from "react";
import {
  DeviceEventEmitter,
  FlatList,
  Image,
  NativeEventEmitter,
  NativeModules,
  Pressable,
  ScrollView,
  StyleSheet,
  Text,
  TextInput,
  View,
  type ConnectionStateEvent,
  type ScrollViewHandle,
  type NotifyEvent,
  type ScanResultEvent,
  type ScanStoppedEvent,
} from "react-native";
import Banner from "./Banner";

const { QuorloBle } = NativeModules;
const bleEvents = new NativeEventEmitter(QuorloBle);

const toBase64 = (text: string) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));
const fromBase64 = (base64: string) => new TextDecoder().decode(Uint8Array.from(atob(base64), (c) => c.charCodeAt(0)));

export default function App() {
  const [devices, setDevices] = useState<ScanResultEvent[]>([]);
  const [scanning, setScanning] = useState(false);
  const [link, setLink] = useState("Not connected");
  const [command, setCommand] = useState("");
  // Every echo is kept; the list is committed once a frame, however fast they come.
  const echoes = useRef<string[]>([]);
  const [echoCount, setEchoCount] = useState(0);

  useEffect(() => {
    const found = bleEvents.addListener("onScanResult", (device: ScanResultEvent) =>
      setDevices((list) => (list.some((d) => d.id === device.id) ? list : [...list, device])),
    );
    let frame = 0;
    const notified = bleEvents.addListener("onNotify", (event: NotifyEvent) => {
      if (event.channel !== "rxtx") return;
      echoes.current.push(fromBase64(event.base64));
      if (frame === 0) {
        frame = requestAnimationFrame(() => {
          frame = 0;
          setEchoCount(echoes.current.length);
        });
      }
    });
    const state = DeviceEventEmitter.addListener("onConnectionState", (event: ConnectionStateEvent) =>
      setLink(event.connected ? `Connected to ${event.name}` : "Not connected"),
    );
    // What the device or the system ended by itself: the screen must not go on saying otherwise.
    const lost = bleEvents.addListener("onLinkLost", () => setLink("The device dropped the link"));
    const stopped = bleEvents.addListener("onScanStopped", (event: ScanStoppedEvent) => {
      setScanning(false);
      setLink(`Scanning stopped: ${event.message}`);
    });
    return () => {
      cancelAnimationFrame(frame);
      found.remove();
      notified.remove();
      state.remove();
      lost.remove();
      stopped.remove();
    };
  }, []);

  const toggleScan = async () => {
    try {
      if (scanning) await QuorloBle.stopScan();
      else await QuorloBle.startScan();
      setScanning(!scanning);
    } catch (error) {
      setLink(`Scan failed: ${(error as Error).message}`);
    }
  };

  const connect = async (device: ScanResultEvent) => {
    setLink(`Connecting to ${device.name}…`);
    await QuorloBle.stopScan();
    setScanning(false);
    if (!(await QuorloBle.connect(device.id))) setLink(`Could not connect to ${device.name}`);
  };

  const send = async () => {
    if (!(await QuorloBle.writeRxTx(toBase64(command), true))) setLink("The command was not sent");
    setCommand("");
  };

  return (
    <View style={styles.screen}>
      <View style={styles.row}>
        <Image source={require("./assets/logo.png")} style={styles.logo} testID="logo" />
        <Banner />
      </View>
      <Pressable style={styles.button} onPress={toggleScan} testID="scan">
        <Text style={styles.buttonText}>{scanning ? "Stop scan" : "Scan"}</Text>
      </Pressable>
      <FlatList
        data={devices}
        keyExtractor={(device) => device.id}
        renderItem={({ item }) => (
          <Pressable style={styles.device} onPress={() => connect(item)} testID={`device-${item.id}`}>
            <Text>{item.name}</Text>
            <Text style={styles.dim}>{item.rssi} dBm</Text>
          </Pressable>
        )}
        style={styles.list}
      />
      <Text testID="link">{link}</Text>
      <View style={styles.row}>
        <TextInput
          style={styles.input}
          value={command}
          onChangeText={setCommand}
          onSubmitEditing={send}
          placeholder="Text to echo"
          testID="command"
        />
        <Pressable style={styles.button} onPress={send} testID="send">
          <Text style={styles.buttonText}>Send</Text>
        </Pressable>
      </View>
      <EchoList lines={echoes.current} count={echoCount} />
    </View>
  );
}

const ECHO_HEIGHT = 20;
const OVERSCAN = 10;

/** The first `count` lines: only the rows in view and a few around them are drawn, and the
 * newest stays in view unless the list was scrolled up. */
const EchoList = memo(function EchoList({ lines, count }: { lines: readonly string[]; count: number }) {
  const scroll = useRef<ScrollViewHandle>(null);
  const following = useRef(true);
  const [view, setView] = useState({ top: 0, height: styles.list.maxHeight });
  // Read from the scrolled element itself: the ScrollView's own scroll events are throttled.
  useEffect(() => {
    const node = scroll.current?.getScrollableNode();
    if (!node) return;
    const measure = () => {
      following.current = node.scrollTop + node.clientHeight >= node.scrollHeight - ECHO_HEIGHT;
      setView((v) => (v.top === node.scrollTop && v.height === node.clientHeight ? v : { top: node.scrollTop, height: node.clientHeight }));
    };
    node.addEventListener("scroll", measure, { passive: true });
    const resized = new ResizeObserver(measure);
    resized.observe(node);
    return () => {
      node.removeEventListener("scroll", measure);
      resized.disconnect();
    };
  }, []);
  const first = Math.max(0, Math.floor(view.top / ECHO_HEIGHT) - OVERSCAN);
  const last = Math.min(count, Math.ceil((view.top + view.height) / ECHO_HEIGHT) + OVERSCAN);
  const rows = [];
  for (let i = first; i < last; i++) {
    rows.push(
      <Text key={i} testID="echo" numberOfLines={1} style={[styles.echo, { top: i * ECHO_HEIGHT }]}>
        {lines[i]}
      </Text>,
    );
  }
  return (
    <ScrollView
      // react-native-web's ScrollView ref is the handle, not React Native's instance.
      ref={scroll as RefObject<null>}
      style={styles.list}
      onContentSizeChange={() => {
        if (following.current) scroll.current?.scrollToEnd({ animated: false });
      }}
    >
      <View style={{ height: count * ECHO_HEIGHT }}>{rows}</View>
    </ScrollView>
  );
});

const styles = StyleSheet.create({
  screen: { flex: 1, padding: 16, gap: 8 },
  row: { flexDirection: "row", alignItems: "center", gap: 8 },
  logo: { width: 32, height: 32 },
  button: { backgroundColor: "#2b6cb0", borderRadius: 4, paddingVertical: 8, paddingHorizontal: 16, alignSelf: "flex-start" },
  buttonText: { color: "white" },
  device: { flexDirection: "row", justifyContent: "space-between", padding: 8, borderBottomWidth: 1, borderColor: "#ddd" },
  dim: { color: "#666" },
  list: { flexGrow: 0, maxHeight: 200 },
  echo: { position: "absolute", left: 0, right: 0, height: ECHO_HEIGHT, lineHeight: ECHO_HEIGHT },
  input: { flex: 1, borderWidth: 1, borderColor: "#999", borderRadius: 4, padding: 8 },
});
