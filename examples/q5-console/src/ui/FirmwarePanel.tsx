// Firmware update: a .bin sent to "ota" with the simulated Q5's update protocol (start with the
// size, data, a running acknowledgement, an end that says whether the size was met). Every
// acknowledgement is checked against what was sent, and "done" needs the device's word.
import { useEffect, useRef, useState } from "react";
import { ScrollView, Text, TextInput, View } from "react-native";
import { clockTime } from "../lib/async";
import { base64ToBytes, bytesToHex } from "../lib/bytes";
import { chunkCount, formatBytes, formatSpeed, MAX_CHUNK_SIZE, parseChunkSize, RecentRate } from "../lib/firmware";
import { describeOtaReply, parseOtaReply, QUERY_FRAME } from "../lib/ota";
import { quitWarning, resumableFrom, Upload, type UpdateState } from "../lib/update";
import { askOta, call, TIME_LIMIT, writeOta } from "../native";
import type { Link } from "../lib/connection";
import { useBleEvent, useCloseQuestion, useInterval } from "./hooks";
import { useNotify } from "./messages";
import { colors, common, MONO_FONT } from "./theme";
import { Button, Card, ProgressBar } from "./widgets";

interface Image {
  name: string;
  bytes: Uint8Array;
}

interface Progress {
  state: UpdateState;
  /** Data bytes written and bytes the device has acknowledged, of total. */
  sent: number;
  acked: number;
  total: number;
  bytesPerSecond: number;
  secondsLeft: number | null;
  /** What ended the update, for failed and interrupted ones. */
  why?: string;
  /** The device the update was going to, for a resume. */
  deviceId: string;
}

interface Ack {
  time: string;
  hex: string;
  text: string;
}

const fmt = (n: number) => n.toLocaleString("en-US");

export function FirmwarePanel(props: {
  link: Link;
  /** Another transfer on ota is running: the device holds one at a time. */
  busy: boolean;
  onRunning: (running: boolean) => void;
  chunkSize: number;
  keepAwake: boolean;
  onChunkSize: (size: number) => void;
  onLinkLost: (reason: string) => void;
}) {
  const notify = useNotify();
  const [image, setImage] = useState<Image | null>(null);
  const [choosing, setChoosing] = useState(false);
  const [sizeText, setSizeText] = useState(String(props.chunkSize));
  const [progress, setProgress] = useState<Progress | null>(null);
  const [acks, setAcks] = useState<{ total: number; recent: Ack[] }>({ total: 0, recent: [] });
  // Thousands of replies a minute: collected here, drawn a few times a second.
  const replies = useRef(acks);
  useInterval(() => {
    if (replies.current !== acks) setAcks(replies.current);
  }, 150);
  // The update in progress, which reads the device's replies.
  const update = useRef<Upload | null>(null);
  const connected = props.link.state === "connected";
  const keepAwakeNow = useRef(props.keepAwake);
  keepAwakeNow.current = props.keepAwake;

  // The saved chunk size arrives after the first render.
  useEffect(() => setSizeText(String(props.chunkSize)), [props.chunkSize]);

  const running = progress?.state === "running";
  // The running update's speed, and what the close question says about it.
  const rateNow = useRef<RecentRate | null>(null);
  // Closing the window mid-update asks first.
  useCloseQuestion(running ? quitWarning("firmware", image?.name ?? "the chosen file", progress?.acked ?? 0, progress?.total ?? 0) : null, () =>
    rateNow.current?.stopped(performance.now()),
  );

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
      update.current?.reply(bytes);
      const reply = parseOtaReply(bytes);
      ack = { time: clockTime(new Date()), hex: bytesToHex(bytes), text: reply.kind === "ack" ? `= ${fmt(reply.count)}` : (describeOtaReply(reply) ?? "") };
    } catch {
      ack = { time: clockTime(new Date()), hex: `not Base64: ${event.base64.slice(0, 24)}`, text: "" };
    }
    replies.current = { total: replies.current.total + 1, recent: [...replies.current.recent.slice(-7), ack] };
  });

  const write = (bytes: Uint8Array) => writeOta("Sending firmware data", bytes);

  // What the device holds of an earlier update (one cut off, also by a quit): asked whenever a
  // file is chosen or the link comes up, so that a resume is offered where the device allows one.
  const deviceId = connected ? props.link.id : "";
  useEffect(() => {
    if (!image || !deviceId || update.current || props.busy) return;
    let over = false;
    void (async () => {
      const status = await askOta("Asking the device about an earlier update", QUERY_FRAME, (r) => (r.kind === "status" && r.transfer === "firmware" ? r : null));
      const from = status && resumableFrom(status, image.bytes.length);
      if (over || !from || update.current) return;
      const total = image.bytes.length;
      setProgress((p) =>
        p?.state === "running"
          ? p
          : { state: "interrupted", sent: from, acked: from, total, bytesPerSecond: 0, secondsLeft: null, deviceId, why: `the device holds ${fmt(from)} of ${fmt(total)} bytes of an earlier update of this size (the size is all it can confirm of the file)` },
      );
    })();
    return () => {
      over = true;
    };
  }, [image, deviceId]);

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

  const keepScreenOn = (on: boolean) =>
    call("QuorloPlatform", on ? "Keeping the screen awake during the update" : "Letting the screen sleep", TIME_LIMIT.quick, (p) =>
      p.setKeepScreenOn(on),
    ).catch((error) => notify("error", (error as Error).message));

  /** Sends the image from the start, or resumes it from the device's own count. */
  const start = async (resume: boolean) => {
    if (!image || image.bytes.length === 0) return;
    if (!connected) return notify("error", "Connect to a Q5 before updating its firmware.");
    if (props.busy) return notify("error", "A wallpaper upload is running; the device takes one transfer at a time.");
    if (sizeProblem !== null) return notify("error", sizeProblem);
    commitSize();
    const total = image.bytes.length;
    const deviceId = props.link.id;
    const rate = new RecentRate();
    rateNow.current = rate;
    let last = { sent: 0, acked: resume ? (progress?.acked ?? 0) : 0 };
    const report = (state: UpdateState, why?: string) => {
      rate.add(performance.now(), last.acked);
      setProgress({ state, ...last, total, bytesPerSecond: rate.bytesPerSecond(), secondsLeft: rate.secondsLeft(total), why, deviceId });
    };
    let shownAt = 0;
    const run = new Upload(
      image.bytes,
      chunkSize,
      {
        write,
        progress: (sent, acked) => {
          last = { sent, acked };
          // Redraw at most every 100 ms: small chunks go faster than the screen needs to follow.
          const now = performance.now();
          if (now - shownAt > 100) {
            shownAt = now;
            report("running");
          }
        },
      },
      undefined,
      last.acked,
    );
    update.current = run;
    props.onRunning(true);
    replies.current = { total: 0, recent: [] };
    report("running");
    void keepScreenOn(true);
    if (resume) notify("info", `Resuming ${image.name} from the device's own count.`);
    const outcome = await run.run(resume);
    update.current = null;
    props.onRunning(false);
    last = { ...last, acked: run.acked };
    report(outcome.state, outcome.why);
    if (outcome.state === "done") {
      notify("info", `Firmware ${image.name} sent and confirmed by the device: ${formatBytes(total)}.`);
    } else if (outcome.state === "cancelled") {
      notify("info", `Firmware update cancelled after ${formatBytes(run.acked)} of ${formatBytes(total)} acknowledged.`);
    } else if (outcome.state === "interrupted") {
      notify("device", `The firmware update was interrupted: ${outcome.why}. When the device is back, resume from its last acknowledged byte.`, { device: deviceId, link: true });
      props.onLinkLost(outcome.why ?? "the firmware update was cut off");
    } else {
      notify("device", `The firmware update failed: ${outcome.why}.`, { device: deviceId });
    }
    // The person's own setting, as it is now, decides what follows the update.
    if (!keepAwakeNow.current) void keepScreenOn(false);
  };

  const canResume = progress?.state === "interrupted" && connected && props.link.id === progress.deviceId;
  const lastAck = acks.recent.length > 0 ? acks.recent[acks.recent.length - 1] : null;
  const percent = progress ? (progress.total === 0 ? 100 : (progress.acked / progress.total) * 100) : 0;

  return (
    // Scrolls as a whole where the window is too low for the replies.
    <ScrollView style={{ flex: 1 }}>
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
            blurOnSubmit={false}
          />
          <Text style={common.muted}>
            {`bytes per write (1–${MAX_CHUNK_SIZE}; the link must carry it)`}
            {image && sizeProblem === null ? ` · ${fmt(chunkCount(image.bytes.length, chunkSize))} writes` : ""}
          </Text>
        </View>
        {sizeProblem && <Text style={common.error}>{sizeProblem}</Text>}
        <View style={[common.row, { marginTop: 10 }]}>
          {/* Start stays where it is (disabled while the update runs); Cancel sits apart at the end, so a double click never cancels. */}
          <Button
            testID="start-update"
            label={progress?.state === "interrupted" ? "Start again" : "Start update"}
            kind={canResume ? "secondary" : "primary"}
            disabled={running || !image || image.bytes.length === 0 || !connected || sizeProblem !== null || props.busy}
            onPress={() => void start(false)}
          />
          {canResume && !running && <Button testID="resume-update" label={`Resume from byte ${fmt(progress.acked)}`} kind="primary" onPress={() => void start(true)} />}
          <Text style={[common.muted, { flex: 1 }]}>
            {!connected
              ? progress?.state === "interrupted"
                ? "Reconnect to the device to resume the update."
                : "Connect to a Q5 to update its firmware."
              : running
                ? "The screen is kept awake while the update runs."
                : ""}
          </Text>
          {running && <Button testID="cancel-update" label="Cancel update" kind="danger" onPress={() => update.current?.cancel()} />}
        </View>
      </Card>

      <Card title="Progress">
        {progress ? (
          <View>
            <ProgressBar
              testID="firmware-progress"
              percent={percent}
              color={progress.state === "failed" || progress.state === "interrupted" ? colors.bad : progress.state === "done" ? colors.good : colors.accent}
            />
            <Text testID="firmware-status" style={[common.text, { marginTop: 6 }]}>
              {`${Math.floor(percent)} % · ${formatBytes(progress.acked)} of ${formatBytes(progress.total)} acknowledged · ${formatSpeed(progress.bytesPerSecond)}`}
              {progress.state === "running" && progress.secondsLeft !== null ? ` · about ${Math.ceil(progress.secondsLeft)} s left` : ""}
              {progress.state === "done"
                ? " · done, confirmed by the device"
                : progress.state === "cancelled"
                  ? " · cancelled"
                  : progress.state === "failed"
                    ? " · failed"
                    : progress.state === "interrupted"
                      ? " · interrupted"
                      : ""}
            </Text>
            {progress.why && (
              <Text testID="firmware-why" style={[common.error, { marginTop: 4 }]}>
                {`${progress.state === "interrupted" ? "Interrupted" : "Failed"}: ${progress.why}.`}
              </Text>
            )}
          </View>
        ) : (
          <Text style={common.muted}>
            Choose a firmware file and press Start update. The device acknowledges every chunk with its running byte count; the console checks
            each count and calls the update done only when the device confirms the whole image.
          </Text>
        )}
        <Text style={[common.cardTitle, { marginTop: 14, marginBottom: 4, fontSize: 13 }]}>Device replies on ota</Text>
        <Text testID="ota-ack" style={common.text}>
          {lastAck ? `${fmt(acks.total)} received · last: ${lastAck.hex} ${lastAck.text}` : "None yet."}
        </Text>
        {acks.recent.map((a, i) => (
          <Text key={`${a.time}-${i}`} style={[common.mono, { color: colors.muted }]}>
            {`${a.time}  ${a.hex}  ${a.text}`}
          </Text>
        ))}
      </Card>
    </ScrollView>
  );
}
