// Commands to "rxtx" and a log of every notification, per channel, with times.
import { useRef, useState } from "react";
import { ScrollView, Text, TextInput, View } from "react-native-web";
import type { Channel } from "../../types";
import { clockTime } from "../lib/async";
import { base64ToBytes, bytesToAscii, bytesToBase64, bytesToHex, parsePayload, type PayloadFormat } from "../lib/bytes";
import { parseAck } from "../lib/firmware";
import { parseScript, type Script } from "../lib/script";
import { call, TIME_LIMIT } from "../native";
import { useBleEvent, useInterval } from "./hooks";
import { useNotify } from "./messages";
import { colors, common, MONO_FONT } from "./theme";
import { Button, Card, LabeledSwitch, Segmented } from "./widgets";

interface Entry {
  key: number;
  time: string;
  channel: Channel;
  sent: boolean;
  bytes: Uint8Array | null;
  /** Sent entries: null while the write is outstanding. Received entries: true. */
  ok: boolean | null;
  note?: string;
}

type Filter = "all" | Channel;
const FILTERS: readonly { value: Filter; label: string }[] = [
  { value: "all", label: "All" },
  { value: "rxtx", label: "rxtx" },
  { value: "ota", label: "ota" },
  { value: "battery", label: "battery" },
];
const CHANNEL_COLORS: Record<Channel, string> = { rxtx: colors.accent, ota: "#7c3aed", battery: colors.good };

/** The log keeps this many entries; older ones go first. */
const LOG_LIMIT = 2000;
/** Drawing thousands of rows would slow the window down; the newest ones are drawn. */
const ROWS_DRAWN = 300;

function interpret(channel: Channel, bytes: Uint8Array): string | undefined {
  if (channel === "battery" && bytes.length >= 1) return `${bytes[0]} %`;
  if (channel === "ota") {
    const count = parseAck(bytes);
    return count === null ? undefined : `${count} bytes acknowledged`;
  }
  return undefined;
}

export function ConsolePanel(props: { connected: boolean }) {
  const notify = useNotify();
  const [format, setFormat] = useState<PayloadFormat>("hex");
  const [withResponse, setWithResponse] = useState(false);
  const [text, setText] = useState("");
  const [filter, setFilter] = useState<Filter>("all");
  const [entries, setEntries] = useState<Entry[]>([]);
  const [script, setScript] = useState<(Script & { name: string }) | null>(null);
  const [scriptRunning, setScriptRunning] = useState(false);
  const [choosing, setChoosing] = useState(false);
  const [follow, setFollow] = useState(true);
  const log = useRef<Entry[]>([]);
  const changed = useRef(false);
  const nextKey = useRef(1);
  const stopScript = useRef(false);
  const scroll = useRef<{ scrollToEnd(options?: { animated?: boolean }): void }>(null);

  const add = (entry: Omit<Entry, "key" | "time">): Entry => {
    const full = { ...entry, key: nextKey.current++, time: clockTime(new Date()) };
    log.current.push(full);
    if (log.current.length > LOG_LIMIT) log.current.splice(0, log.current.length - LOG_LIMIT);
    changed.current = true;
    return full;
  };

  useBleEvent("onNotify", (event) => {
    let bytes: Uint8Array | null = null;
    try {
      bytes = base64ToBytes(event.base64);
    } catch {
      add({ channel: event.channel, sent: false, bytes: null, ok: false, note: `not Base64: ${event.base64.slice(0, 40)}` });
      return;
    }
    add({ channel: event.channel, sent: false, bytes, ok: true, note: interpret(event.channel, bytes) });
  });

  // Notifications can flood in; the log is redrawn a few times a second at most.
  useInterval(() => {
    if (!changed.current) return;
    changed.current = false;
    setEntries([...log.current]);
    if (follow) setTimeout(() => scroll.current?.scrollToEnd({ animated: false }), 0);
  }, 150);

  const send = async (bytes: Uint8Array): Promise<boolean> => {
    const entry = add({ channel: "rxtx", sent: true, bytes, ok: null });
    let ok = false;
    try {
      ok = await call("QuorloBle", "Sending the command", TIME_LIMIT.write, (ble) => ble.writeRxTx(bytesToBase64(bytes), withResponse));
      if (!ok) {
        notify("error", "The device did not accept the command. If this keeps happening the link is lost: disconnect and connect again.");
      }
    } catch (error) {
      notify("error", (error as Error).message);
    }
    entry.ok = ok;
    changed.current = true;
    return ok;
  };

  let preview: { bytes: Uint8Array | null; problem: string | null } = { bytes: null, problem: null };
  if (text.trim() !== "") {
    try {
      preview = { bytes: parsePayload(text, format), problem: null };
    } catch (error) {
      preview = { bytes: null, problem: (error as Error).message };
    }
  }

  const sendTyped = () => {
    if (!props.connected) return notify("error", "Connect to a Q5 before sending commands.");
    if (preview.problem !== null || preview.bytes === null) {
      return notify("error", `The command cannot be sent: ${preview.problem ?? "type some data first."}`);
    }
    void send(preview.bytes);
  };

  const loadScript = async () => {
    setChoosing(true);
    try {
      const file = await call("QuorloPlatform", "Opening the command script", TIME_LIMIT.chooser, (p) => p.pickTextFile());
      if (file === null) return;
      const parsed = parseScript(file.text);
      setScript({ ...parsed, name: file.name });
      if (parsed.commands.length === 0) notify("error", `${file.name} holds no commands: one hex command per line, or "base64:" and Base64.`);
    } catch (error) {
      notify("error", (error as Error).message);
    } finally {
      setChoosing(false);
    }
  };

  const runScript = async () => {
    if (!script) return;
    if (!props.connected) return notify("error", "Connect to a Q5 before running a script.");
    stopScript.current = false;
    setScriptRunning(true);
    let sent = 0;
    for (const command of script.commands) {
      if (stopScript.current) break;
      if (!(await send(command.bytes))) {
        notify("error", `The script stopped at line ${command.line} of ${script.name}.`);
        break;
      }
      sent++;
    }
    setScriptRunning(false);
    if (sent === script.commands.length) notify("info", `Sent all ${sent} commands of ${script.name}.`);
    else if (stopScript.current) notify("info", `Script stopped after ${sent} of ${script.commands.length} commands.`);
  };

  const counts: Record<Filter, number> = { all: entries.length, rxtx: 0, ota: 0, battery: 0 };
  for (const e of entries) counts[e.channel]++;
  const shown = (filter === "all" ? entries : entries.filter((e) => e.channel === filter)).slice(-ROWS_DRAWN);

  return (
    <View style={{ flex: 1, minHeight: 0 }}>
      <Card title="Send a command to rxtx (0x1F1F)">
        <View style={[common.row, { marginBottom: 8 }]}>
          <Segmented
            testID="format"
            options={[
              { value: "hex", label: "Hex" },
              { value: "base64", label: "Base64" },
            ]}
            value={format}
            onChange={setFormat}
          />
          <View style={{ width: 16 }} />
          <LabeledSwitch testID="with-response" label="With response" value={withResponse} onValueChange={setWithResponse} />
        </View>
        <View style={common.row}>
          <TextInput
            testID="command-input"
            style={[common.input, { flex: 1, marginRight: 8, fontFamily: MONO_FONT }]}
            placeholder={format === "hex" ? "e.g. 01 02 A0 FF" : "e.g. AQKg/w=="}
            placeholderTextColor={colors.muted}
            value={text}
            onChangeText={setText}
            onSubmitEditing={sendTyped}
          />
          <Button testID="send" label="Send" kind="primary" disabled={!props.connected || preview.bytes === null} onPress={sendTyped} />
        </View>
        <Text style={[preview.problem ? common.error : common.muted, { marginTop: 6 }]} testID="command-preview">
          {preview.problem ??
            (preview.bytes
              ? `${preview.bytes.length} bytes: ${bytesToHex(preview.bytes.subarray(0, 32))}${preview.bytes.length > 32 ? " …" : ""}`
              : props.connected
                ? "The simulated Q5 echoes every command back as a notification on rxtx."
                : "Connect to a Q5 to send commands.")}
        </Text>
        <View style={[common.row, { marginTop: 10 }]}>
          <Button testID="load-script" label="Load script…" disabled={choosing || scriptRunning} onPress={() => void loadScript()} />
          {script && !scriptRunning && (
            <Button testID="run-script" label="Run script" disabled={!props.connected || script.commands.length === 0} onPress={() => void runScript()} />
          )}
          {scriptRunning && <Button label="Stop script" kind="danger" onPress={() => (stopScript.current = true)} />}
          <Text style={[common.muted, { flex: 1 }]} numberOfLines={2}>
            {script
              ? `${script.name}: ${script.commands.length} commands${script.errors.length ? `; skipped ${script.errors.join("; ")}` : ""}`
              : "A script is a text file with one hex command per line (# starts a comment)."}
          </Text>
        </View>
      </Card>

      <Card
        title="Log"
        style={{ flex: 1, minHeight: 0 }}
        right={
          <View style={common.row}>
            <Segmented
              testID="log-filter"
              options={FILTERS.map((f) => ({ value: f.value, label: `${f.label} (${counts[f.value]})` }))}
              value={filter}
              onChange={setFilter}
            />
            <View style={{ width: 12 }} />
            <LabeledSwitch testID="follow-log" label="Follow" value={follow} onValueChange={setFollow} />
            <Button
              label="Clear"
              onPress={() => {
                log.current = [];
                changed.current = true;
              }}
            />
          </View>
        }
      >
        <ScrollView ref={scroll} style={{ flex: 1, backgroundColor: colors.subtle, borderRadius: 6, padding: 6 }} testID="log">
          {shown.length === 0 && <Text style={common.muted}>Nothing yet. Notifications from rxtx, ota and battery appear here with their times.</Text>}
          {shown.map((e) => (
            <LogRow key={e.key} entry={e} />
          ))}
        </ScrollView>
      </Card>
    </View>
  );
}

function LogRow(props: { entry: Entry }) {
  const e = props.entry;
  const status = e.sent ? (e.ok === null ? "…" : e.ok ? "sent" : "FAILED") : "";
  return (
    <View testID="log-row" style={[common.row, { paddingVertical: 2, alignItems: "flex-start" }]}>
      <Text style={[common.mono, { color: colors.muted, width: 96 }]}>{e.time}</Text>
      <Text style={[common.mono, { width: 64, color: CHANNEL_COLORS[e.channel], fontWeight: "600" }]}>{e.channel}</Text>
      <Text style={[common.mono, { width: 22 }]}>{e.sent ? "→" : "←"}</Text>
      <View style={{ flex: 1 }}>
        <Text style={[common.mono, { color: e.ok === false ? colors.bad : colors.text }]} selectable>
          {e.bytes ? (e.bytes.length === 0 ? "(empty)" : bytesToHex(e.bytes)) : e.note}
          {status && `  [${status}]`}
        </Text>
        {e.bytes && e.bytes.length > 0 && (
          <Text style={[common.mono, { color: colors.muted }]}>
            {`${e.bytes.length} B  "${bytesToAscii(e.bytes)}"`}
            {e.note ? `  ${e.note}` : ""}
          </Text>
        )}
      </View>
    </View>
  );
}
