// Commands to "rxtx" and a log of every notification and of what happened to the link, one bounded
// buffer per channel, with times and devices. Only the rows in view are drawn.
import { memo, useEffect, useRef, useState, type RefObject } from "react";
import { ScrollView, Text, TextInput, View, type Channel, type ScrollViewHandle } from "react-native";
import { clockTime } from "../lib/async";
import { bytesToAscii, bytesToBase64, bytesToHex, parsePayload, type PayloadFormat } from "../lib/bytes";
import { CommandHistory } from "../lib/history";
import { PAUSE_LOG_EVENT } from "../lib/keys";
import { CHANNELS, logCsv, logFile, logJson, logText, type ChannelLog, type ClearedLog, type LogChannel, type LogEntry } from "../lib/logbuffer";
import { PROGRAM } from "../lib/version";
import { describeOtaReply, parseOtaReply } from "../lib/ota";
import { parseScript, type Script } from "../lib/script";
import { call, TIME_LIMIT, writeTo } from "../native";
import { NOT_WRITTEN, type WriteOutcome } from "../lib/write";
import { useInterval, useWindowSize } from "./hooks";
import { useNotify } from "./messages";
import { colors, common, MONO_FONT } from "./theme";
import { Button, Card, ClippedText, LabeledSwitch, Segmented } from "./widgets";

type Filter = "all" | LogChannel;
const FILTERS: readonly { value: Filter; label: string }[] = [
  { value: "all", label: "All" },
  { value: "rxtx", label: "rxtx" },
  { value: "ota", label: "ota" },
  { value: "battery", label: "battery" },
  { value: "link", label: "link" },
];
const CHANNEL_COLORS: Record<LogChannel, string> = { rxtx: colors.accent, ota: colors.violet, battery: colors.good, link: colors.warn };

/** Every row has the same height, so that only the rows in view need drawing. */
const ROW_HEIGHT = 36;
/** Rows drawn beyond the view's edges, so that a scroll never shows a gap. */
const OVERSCAN = 10;

/** A short reading of a notification for the log. */
export function interpret(channel: Channel, bytes: Uint8Array): string | undefined {
  if (channel === "battery" && bytes.length >= 1) return `${bytes[0]} %`;
  if (channel === "ota") return describeOtaReply(parseOtaReply(bytes));
  return undefined;
}

/** Puts text on the clipboard; the older copy command where the page may not use the clipboard API. */
async function copyText(text: string) {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // Falls through to the copy command.
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  const copied = document.execCommand("copy");
  area.remove();
  if (!copied) throw new Error("The clipboard refused the text.");
}

/** Offers the text as a file download, which the host turns into a save dialog. */
function saveText(text: string, fileName: string, type = "text/plain") {
  const url = URL.createObjectURL(new Blob([text], { type: `${type};charset=utf-8` }));
  const link = document.createElement("a");
  link.href = url;
  link.download = fileName;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

function scriptSummary(script: Script & { name: string }): string {
  const { commands, errors } = script;
  const head = `${script.name}: ${commands.length} ${commands.length === 1 ? "command" : "commands"}`;
  if (errors.length === 0) return head;
  const more = errors.length > 1 ? ` (and ${errors.length - 1} more)` : "";
  return `${head}; ${errors.length} ${errors.length === 1 ? "line" : "lines"} skipped. ${errors[0]}${more}`;
}

export function ConsolePanel(props: {
  connected: boolean;
  /** The open link's device, for the entries: its name, else its address. */
  device: string;
  /** Notifications and link events go in by the console's own hand; commands sent, here. */
  log: ChannelLog;
  /** refused: the platform's words when the device refused the write while the link stood. */
  onWriteFailed: (channel: Channel, refused: string | null) => void;
}) {
  const notify = useNotify();
  const [format, setFormat] = useState<PayloadFormat>("hex");
  const [withResponse, setWithResponse] = useState(false);
  const [text, setText] = useState("");
  const [filter, setFilter] = useState<Filter>("all");
  const [search, setSearch] = useState("");
  const [paused, setPaused] = useState(false);
  const [shown, setShown] = useState<{ rows: LogEntry[]; matching: number }>({ rows: [], matching: 0 });
  const [counts, setCounts] = useState<Record<Filter, number>>({ all: 0, rxtx: 0, ota: 0, battery: 0, link: 0 });
  const [script, setScript] = useState<(Script & { name: string }) | null>(null);
  const [scriptRunning, setScriptRunning] = useState(false);
  const [choosing, setChoosing] = useState(false);
  const [follow, setFollow] = useState(true);
  const log = props.log;
  const history = useRef(new CommandHistory());
  const drawn = useRef(-1);
  const stopScript = useRef(false);
  const channels = filter === "all" ? CHANNELS : [filter];

  const add = (entry: Omit<LogEntry, "seq" | "time" | "at" | "device">): LogEntry => {
    const now = new Date();
    return log.add({ ...entry, at: now.getTime(), time: clockTime(now), device: props.device });
  };

  // Notifications can flood in; the log is redrawn a few times a second at most, and not at all
  // while paused (it goes on collecting).
  const redraw = () => {
    const c = log;
    drawn.current = c.version;
    const n = Object.fromEntries(CHANNELS.map((ch) => [ch, c.count(ch)])) as Record<LogChannel, number>;
    setCounts({ all: CHANNELS.reduce((sum, ch) => sum + n[ch], 0), ...n });
    if (paused) return;
    const matching = c.entries(channels, search);
    setShown({ rows: matching, matching: matching.length });
  };
  useInterval(() => {
    if (drawn.current !== log.version) redraw();
  }, 150);
  useEffect(redraw, [filter, search, paused]);

  // The host says how a save ended: where the file went, or that it did not.
  useEffect(() => {
    const onDownload = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail as { outcome?: unknown; path?: unknown; error?: unknown } | null;
      const text = (v: unknown) => (typeof v === "string" ? v : "");
      const outcome = text(detail?.outcome);
      if (outcome === "saved") notify("info", `Log saved to ${text(detail?.path)}.`);
      else if (outcome === "cancelled") notify("info", "The log was not saved (the dialog was cancelled).");
      else if (outcome === "failed") notify("error", `Saving the log failed: ${text(detail?.error) || "the file could not be written"}.`);
    };
    window.addEventListener("pandrel-download", onDownload);
    return () => window.removeEventListener("pandrel-download", onDownload);
  }, []);

  useEffect(() => {
    const toggle = () => setPaused((p) => !p);
    window.addEventListener(PAUSE_LOG_EVENT, toggle);
    return () => window.removeEventListener(PAUSE_LOG_EVENT, toggle);
  }, []);

  const send = async (bytes: Uint8Array): Promise<boolean> => {
    const entry = add({ channel: "rxtx", sent: true, bytes, ok: null, mode: withResponse ? "with response" : "without response" });
    let outcome: WriteOutcome = NOT_WRITTEN;
    try {
      outcome = await writeTo("rxtx", "Sending the command", bytes.length, (ble) => ble.writeRxTx(bytesToBase64(bytes), withResponse));
    } catch (error) {
      notify("error", (error as Error).message);
    }
    entry.ok = outcome.ok;
    log.touched();
    if (!outcome.ok) props.onWriteFailed("rxtx", outcome.refused);
    return outcome.ok;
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
    history.current.add(text);
    // The history keeps it: the box is for the next one.
    setText("");
    void send(preview.bytes);
  };

  const walkHistory = (event: { nativeEvent: { key: string }; preventDefault(): void }) => {
    const key = event.nativeEvent.key;
    if (key !== "ArrowUp" && key !== "ArrowDown") return;
    const entry = key === "ArrowUp" ? history.current.up(text) : history.current.down();
    if (entry === null) return;
    event.preventDefault();
    setText(entry);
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

  /** Copy takes what the view shows (channel and search), paused or not. */
  const copyLog = async () => {
    try {
      await copyText(logText(log, channels, search));
      notify("info", `Copied ${log.entries(channels, search).length} log entries as text.`);
    } catch (error) {
      notify("error", `Copying the log failed: ${(error as Error).message}`);
    }
  };

  /** Save takes the whole log: every channel, in time order; as text with a header, CSV or JSON. */
  const saveLog = (as: "txt" | "csv" | "json") => {
    const name = `q5-log.${as}`;
    if (as === "txt") saveText(logFile(log, PROGRAM), name);
    else if (as === "csv") saveText(logCsv(log), name, "text/csv");
    else saveText(logJson(log), name, "application/json");
    notify("info", `Saving all ${log.entries().length} log entries (every channel) as ${name}: choose where in the dialog.`);
  };

  // What the last Clear took, until Undo puts it back or the log is cleared again.
  const [cleared, setCleared] = useState<ClearedLog | null>(null);
  const clearLog = () => {
    const taken = log.clear();
    setCleared(taken.entries.length > 0 ? taken : null);
    if (taken.entries.length > 0) notify("info", `Cleared ${taken.entries.length.toLocaleString("en-US")} log entries; Undo clear puts them back.`);
  };

  const dropped = channels.reduce((n, c) => n + log.dropped[c], 0);
  // A low window gives the log its share: the script's controls join the format's row, and the
  // command box goes without its title.
  const compact = useWindowSize().height < 700;
  const scriptControls = (
    <>
      <Button testID="load-script" label="Load script…" disabled={choosing || scriptRunning} onPress={() => void loadScript()} />
      {script && !scriptRunning && (
        <Button testID="run-script" label="Run script" disabled={!props.connected || script.commands.length === 0} onPress={() => void runScript()} />
      )}
      {scriptRunning && <Button label="Stop script" kind="danger" onPress={() => (stopScript.current = true)} />}
      <ClippedText
        testID="script-summary"
        style={[common.muted, { flex: 1, minWidth: 0 }]}
        lines={compact ? 1 : 2}
        text={script ? scriptSummary(script) : "A script is a text file with one hex command per line (# starts a comment)."}
      />
    </>
  );

  return (
    <View style={{ flex: 1, minHeight: 0 }}>
      <Card title={compact ? undefined : "Send a command to rxtx (0x1F1F)"}>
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
          {compact && scriptControls}
        </View>
        <View style={common.row}>
          <TextInput
            testID="command-input"
            style={[common.input, { flex: 1, minWidth: 0, marginRight: 8, fontFamily: MONO_FONT }]}
            placeholder={format === "hex" ? "e.g. 01 02 A0 FF   (Enter sends, ↑/↓ earlier commands)" : "e.g. AQKg/w=="}
            placeholderTextColor={colors.muted}
            value={text}
            onChangeText={setText}
            onSubmitEditing={sendTyped}
            onKeyPress={walkHistory}
            blurOnSubmit={false}
          />
          <Button testID="send" label="Send" kind="primary" disabled={!props.connected || preview.bytes === null} onPress={sendTyped} />
        </View>
        <Text style={[preview.problem ? common.error : common.muted, { marginTop: 6 }]} testID="command-preview">
          {preview.problem ??
            (preview.bytes
              ? `${preview.bytes.length} bytes: ${bytesToHex(preview.bytes.subarray(0, 32))}${preview.bytes.length > 32 ? " …" : ""} · ${withResponse ? "with response" : "without response"}`
              : props.connected
                ? "The simulated Q5 echoes every command back as a notification on rxtx."
                : "Connect to a Q5 to send commands.")}
        </Text>
        {!compact && <View style={[common.row, { marginTop: 10 }]}>{scriptControls}</View>}
      </Card>

      <Card
        title="Log"
        style={{ flex: 1, minHeight: 0 }}
        right={
          <View style={common.row}>
            <LabeledSwitch testID="follow-log" label="Follow" value={follow} onValueChange={setFollow} />
            <Button testID="pause-log" label={paused ? "Resume" : "Pause"} onPress={() => setPaused((p) => !p)} />
            <Button testID="clear-log" label="Clear" onPress={clearLog} />
            {cleared && (
              <Button
                testID="undo-clear"
                label="Undo clear"
                onPress={() => {
                  log.restore(cleared);
                  setCleared(null);
                }}
              />
            )}
          </View>
        }
      >
        <View style={[common.row, { marginBottom: 6, flexWrap: "wrap" }]}>
          <Segmented
            testID="log-filter"
            options={FILTERS.map((f) => ({ value: f.value, label: `${f.label} (${counts[f.value]})` }))}
            value={filter}
            onChange={setFilter}
          />
        </View>
        <View style={[common.row, { marginBottom: 6 }]}>
          <TextInput
            testID="log-search"
            style={[common.input, { flex: 1, minWidth: 0, marginRight: 8, paddingVertical: 4 }]}
            placeholder="search the log (hex, text or note)"
            placeholderTextColor={colors.muted}
            value={search}
            onChangeText={setSearch}
          />
          <Button testID="copy-log" label="Copy as text" onPress={() => void copyLog()} />
          <Button testID="save-log" label="Save…" onPress={() => saveLog("txt")} />
          <Button testID="save-csv" label="CSV…" onPress={() => saveLog("csv")} />
          <Button testID="save-json" label="JSON…" onPress={() => saveLog("json")} />
        </View>
        <Text testID="log-status" style={[common.muted, { marginBottom: 4 }]}>
          {`${paused ? "Paused: new entries are kept and appear on Resume. " : ""}${
            `${shown.matching.toLocaleString("en-US")} ${shown.matching === 1 ? "entry" : "entries"}. `
          }${dropped > 0 ? `${dropped} older entries let go (each channel keeps its newest ${log.limits.rxtx.toLocaleString("en-US")} or fewer).` : ""}`}
        </Text>
        <LogView rows={shown.rows} follow={follow && !paused} empty={search ? `Nothing matches "${search}".` : "Nothing yet. Notifications from rxtx, ota and battery, and what happens to the link, appear here with their times."} />
      </Card>
    </View>
  );
}

/** The rows in view and a few around them; the rest is empty space of the right height. */
const LogView = memo(function LogView(props: { rows: LogEntry[]; follow: boolean; empty: string }) {
  const scroll = useRef<ScrollViewHandle>(null);
  // The window's height until the view measures itself.
  const [view, setView] = useState({ top: 0, height: window.innerHeight });
  // Read from the scrolled element itself, on every scroll and resize: the ScrollView's own scroll
  // events are throttled, and a resize sends none.
  useEffect(() => {
    const node = scroll.current?.getScrollableNode();
    if (!node) return;
    const measure = () => setView((v) => (v.top === node.scrollTop && v.height === node.clientHeight ? v : { top: node.scrollTop, height: node.clientHeight }));
    measure();
    node.addEventListener("scroll", measure, { passive: true });
    const resized = new ResizeObserver(measure);
    resized.observe(node);
    return () => {
      node.removeEventListener("scroll", measure);
      resized.disconnect();
    };
  }, []);
  const total = props.rows.length * ROW_HEIGHT;
  const first = Math.max(0, Math.floor(view.top / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(props.rows.length, Math.ceil((view.top + view.height) / ROW_HEIGHT) + OVERSCAN);
  return (
    <ScrollView
      // react-native-web's ScrollView ref is the handle, not React Native's instance.
      ref={scroll as RefObject<null>}
      style={{ flex: 1, backgroundColor: colors.subtle, borderRadius: 6 }}
      contentContainerStyle={{ padding: 6 }}
      testID="log"
      // Scrolled once the new rows have their size, so that the newest is wholly in view.
      onContentSizeChange={() => {
        if (props.follow) scroll.current?.scrollToEnd({ animated: false });
      }}
    >
      {props.rows.length === 0 && <Text style={common.muted}>{props.empty}</Text>}
      <View style={{ height: total, position: "relative" }}>
        {props.rows.slice(first, last).map((e, i) => (
          <LogRow key={e.seq} entry={e} top={(first + i) * ROW_HEIGHT} />
        ))}
      </View>
    </ScrollView>
  );
});

const line = { lineHeight: 16, whiteSpace: "pre" } as const;

function LogRow(props: { entry: LogEntry; top: number }) {
  const e = props.entry;
  const status = e.sent ? (e.ok === null ? "…" : e.ok ? "sent" : "FAILED") : "";
  const details =
    e.channel === "link"
      ? e.device
      : [e.device, e.bytes && e.bytes.length > 0 ? `${e.bytes.length} B  "${bytesToAscii(e.bytes)}"` : "", e.mode ?? "", e.note ?? ""].filter((s) => s !== "").join("  ·  ");
  return (
    <View testID="log-row" style={[common.row, { position: "absolute", top: props.top, left: 0, right: 0, height: ROW_HEIGHT, paddingVertical: 2, alignItems: "flex-start" }]}>
      <Text style={[common.mono, line, { color: colors.muted, width: 96 }]}>{e.time}</Text>
      <Text style={[common.mono, line, { width: 64, color: CHANNEL_COLORS[e.channel], fontWeight: "600" }]}>{e.channel}</Text>
      <Text style={[common.mono, line, { width: 22 }]}>{e.channel === "link" ? "·" : e.sent ? "→" : "←"}</Text>
      <View style={{ flex: 1, minWidth: 0 }}>
        <ClippedText
          text={`${e.bytes ? (e.bytes.length === 0 ? "(empty)" : bytesToHex(e.bytes)) : (e.note ?? "")}${status && `  [${status}]`}`}
          style={[common.mono, line, { color: e.ok === false ? colors.bad : colors.text }]}
          lines={1}
          selectable
        />
        <ClippedText text={details} style={[common.mono, line, { color: colors.muted }]} lines={1} />
      </View>
    </View>
  );
}
