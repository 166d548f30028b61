// Firmware update: a .bin sent to "ota" in chunks, with progress, speed and the device's
// acknowledgements.
import { useEffect, useRef, useState } from "react";
import { Text, TextInput, View } from "react-native-web";
import { clockTime } from "../lib/async";
import { base64ToBytes, bytesToBase64, bytesToHex } from "../lib/bytes";
import { chunkCount, chunks, formatBytes, formatSpeed, MAX_CHUNK_SIZE, parseAck, parseChunkSize, transferStats } from "../lib/firmware";
import { call, TIME_LIMIT } from "../native";
import { useBleEvent } from "./hooks";
import { useNotify } from "./messages";
import { colors, common, MONO_FONT } from "./theme";
import { Button, Card, ProgressBar } from "./widgets";

interface Image {
  name: string;
  bytes: Uint8Array;
}

interface Progress {
  sent: number;
  total: number;
  elapsedMs: number;
  state: "running" | "done" | "cancelled" | "failed";
}

interface Ack {
  time: string;
  hex: string;
  count: number | null;
}

export function FirmwarePanel(props: { connected: boolean; chunkSize: number; onChunkSize: (size: number) => void }) {
  const notify = useNotify();
  const [image, setImage] = useState<Image | null>(null);
  const [choosing, setChoosing] = useState(false);
  const [sizeText, setSizeText] = useState(String(props.chunkSize));
  const [progress, setProgress] = useState<Progress | null>(null);
  const [acks, setAcks] = useState<{ total: number; recent: Ack[] }>({ total: 0, recent: [] });
  const cancel = useRef(false);

  // The saved chunk size arrives after the first render.
  useEffect(() => setSizeText(String(props.chunkSize)), [props.chunkSize]);

  let sizeProblem: string | null = null;
  let chunkSize = props.chunkSize;
  try {
    chunkSize = parseChunkSize(sizeText);
  } catch (error) {
    sizeProblem = (error as Error).message;
  }

  useBleEvent("onNotify", (event) => {
    if (event.channel !== "ota") return;
    let ack: Ack;
    try {
      const bytes = base64ToBytes(event.base64);
      ack = { time: clockTime(new Date()), hex: bytesToHex(bytes), count: parseAck(bytes) };
    } catch {
      ack = { time: clockTime(new Date()), hex: `not Base64: ${event.base64.slice(0, 24)}`, count: null };
    }
    setAcks((a) => ({ total: a.total + 1, recent: [...a.recent.slice(-7), ack] }));
  });

  const choose = async () => {
    setChoosing(true);
    try {
      const file = await call("QuorloPlatform", "Opening the firmware file", TIME_LIMIT.chooser, (p) => p.pickBinaryFile());
      if (file === null) return;
      const bytes = base64ToBytes(file.base64);
      if (bytes.length === 0) notify("error", `${file.name} is empty (or could not be read); there is nothing to send.`);
      setImage({ name: file.name, bytes });
      setProgress(null);
    } catch (error) {
      notify("error", (error as Error).message);
    } finally {
      setChoosing(false);
    }
  };

  const commitSize = () => {
    if (sizeProblem === null && chunkSize !== props.chunkSize) props.onChunkSize(chunkSize);
  };

  const start = async () => {
    if (!image || image.bytes.length === 0) return;
    if (!props.connected) return notify("error", "Connect to a Q5 before updating its firmware.");
    if (sizeProblem !== null) return notify("error", sizeProblem);
    commitSize();
    cancel.current = false;
    setAcks({ total: 0, recent: [] });
    const total = image.bytes.length;
    const started = performance.now();
    let shownAt = 0;
    const report = (sent: number, state: Progress["state"]) =>
      setProgress({ sent, total, elapsedMs: performance.now() - started, state });
    report(0, "running");
    let sent = 0;
    for (const chunk of chunks(image.bytes, chunkSize)) {
      if (cancel.current) {
        report(sent, "cancelled");
        notify("info", `Firmware update cancelled after ${formatBytes(sent)} of ${formatBytes(total)}.`);
        return;
      }
      let ok = false;
      let reason = "the device refused it";
      try {
        ok = await call("QuorloBle", "Sending firmware data", TIME_LIMIT.write, (ble) => ble.writeOta(bytesToBase64(chunk.data)));
      } catch (error) {
        reason = (error as Error).message;
      }
      if (!ok) {
        report(sent, "failed");
        notify("error", `The firmware update stopped at byte ${chunk.offset} of ${total}: ${reason}. Check the connection and start again.`);
        return;
      }
      sent += chunk.data.length;
      // Redraw at most every 50 ms: small chunks go faster than the screen needs to follow.
      const now = performance.now();
      if (now - shownAt > 50 || sent === total) {
        shownAt = now;
        report(sent, "running");
      }
    }
    report(sent, "done");
    notify("info", `Firmware ${image.name} sent: ${formatBytes(total)} in ${((performance.now() - started) / 1000).toFixed(1)} s.`);
  };

  const running = progress?.state === "running";
  const stats = progress ? transferStats(progress.sent, progress.total, progress.elapsedMs) : null;
  const lastAck = acks.recent.length > 0 ? acks.recent[acks.recent.length - 1] : null;

  return (
    <View style={{ flex: 1, minHeight: 0 }}>
      <Card title="Firmware update over ota (0x331F)">
        <View style={[common.row, { marginBottom: 10 }]}>
          <Button testID="choose-firmware" label="Choose firmware (.bin)…" disabled={choosing || running} onPress={() => void choose()} />
          <Text testID="firmware-name" style={[common.text, { flex: 1 }]} numberOfLines={1}>
            {image ? `${image.name} · ${formatBytes(image.bytes.length)}` : "No firmware chosen yet."}
          </Text>
        </View>
        <View style={[common.row, { marginBottom: 4 }]}>
          <Text style={[common.text, { marginRight: 8 }]}>Chunk size</Text>
          <TextInput
            testID="chunk-size"
            style={[common.input, { width: 80, marginRight: 8, fontFamily: MONO_FONT }]}
            inputMode="numeric"
            value={sizeText}
            editable={!running}
            onChangeText={setSizeText}
            onSubmitEditing={commitSize}
            onBlur={commitSize}
          />
          <Text style={common.muted}>
            {`bytes per write (1–${MAX_CHUNK_SIZE})`}
            {image && sizeProblem === null ? ` · ${chunkCount(image.bytes.length, chunkSize)} writes` : ""}
          </Text>
        </View>
        {sizeProblem && <Text style={common.error}>{sizeProblem}</Text>}
        <View style={[common.row, { marginTop: 10 }]}>
          {running ? (
            <Button testID="cancel-update" label="Cancel" kind="danger" onPress={() => (cancel.current = true)} />
          ) : (
            <Button
              testID="start-update"
              label="Start update"
              kind="primary"
              disabled={!image || image.bytes.length === 0 || !props.connected || sizeProblem !== null}
              onPress={() => void start()}
            />
          )}
          {!props.connected && <Text style={common.muted}>Connect to a Q5 to update its firmware.</Text>}
        </View>
      </Card>

      <Card title="Progress" style={{ flex: 1, minHeight: 0 }}>
        {progress && stats ? (
          <View>
            <ProgressBar
              testID="firmware-progress"
              percent={stats.percent}
              color={progress.state === "failed" ? colors.bad : progress.state === "done" ? colors.good : colors.accent}
            />
            <Text testID="firmware-status" style={[common.text, { marginTop: 6 }]}>
              {`${Math.floor(stats.percent)} % · ${formatBytes(progress.sent)} of ${formatBytes(progress.total)} · ${formatSpeed(stats.bytesPerSecond)}`}
              {progress.state === "running" && stats.secondsLeft !== null ? ` · about ${Math.ceil(stats.secondsLeft)} s left` : ""}
              {progress.state === "done" ? " · done" : progress.state === "cancelled" ? " · cancelled" : progress.state === "failed" ? " · stopped" : ""}
            </Text>
          </View>
        ) : (
          <Text style={common.muted}>Choose a firmware file and press Start update. The device acknowledges the data it has received on the ota channel.</Text>
        )}
        <Text style={[common.cardTitle, { marginTop: 14, marginBottom: 4, fontSize: 13 }]}>Device acknowledgements</Text>
        <Text testID="ota-ack" style={common.text}>
          {lastAck
            ? `${acks.total} received · last: ${lastAck.count !== null ? `${lastAck.count} bytes` : lastAck.hex}`
            : "None yet."}
        </Text>
        {acks.recent.map((a, i) => (
          <Text key={`${a.time}-${i}`} style={[common.mono, { color: colors.muted }]}>
            {`${a.time}  ${a.hex}${a.count !== null ? `  = ${a.count}` : ""}`}
          </Text>
        ))}
      </Card>
    </View>
  );
}
