// Firmware update: a .bin sent to "ota" with the simulated Q5's update protocol (start with the
// size, data, a running acknowledgement, an end that says whether the size was met). Every
// acknowledgement is checked against what was sent, and "done" needs the device's word.
import { useEffect, useRef, useState } from "react";
import { Text, TextInput, View } from "react-native-web";
import { clockTime } from "../lib/async";
import { base64ToBytes, bytesToBase64, bytesToHex } from "../lib/bytes";
import { chunkCount, formatBytes, formatSpeed, MAX_CHUNK_SIZE, parseChunkSize, RecentRate } from "../lib/firmware";
import { AckCheck, dataWrites, describeOtaReply, END_FRAME, parseOtaReply, QUERY_FRAME, startFrame, type OtaReply } from "../lib/ota";
import { call, TIME_LIMIT } from "../native";
import type { Link } from "./DevicePanel";
import { useBleEvent, useInterval } from "./hooks";
import { useNotify } from "./messages";
import { colors, common, MONO_FONT } from "./theme";
import { Button, Card, ProgressBar } from "./widgets";

interface Image {
  name: string;
  bytes: Uint8Array;
}

type UpdateState = "running" | "done" | "cancelled" | "failed" | "interrupted";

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

/** Data writes that may await their completion, and their acknowledgement, at once. */
const WRITES_IN_FLIGHT = 4;
const ACK_WINDOW = 8;
/** How long the device may take to answer a control frame or to acknowledge data. */
const REPLY_MS = 5_000;

const fmt = (n: number) => n.toLocaleString("en-US");

/** A chunk size to suggest when the link refused one of `size` bytes. */
function smallerChunk(size: number): number {
  return size > 244 ? 244 : size > 180 ? 180 : 20;
}

class UpdateFailure extends Error {
  /** linkLost: the link went, and the update can resume once it is back. */
  constructor(message: string, readonly linkLost = false) {
    super(message);
  }
}

export function FirmwarePanel(props: {
  link: Link;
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
  const cancel = useRef(false);
  // The update in progress: its acknowledgement check, and whoever waits for the device's answer.
  const session = useRef<{ check: AckCheck; fault: string | null } | null>(null);
  const waiters = useRef(new Set<(reply: OtaReply | null) => void>());
  const connected = props.link.state === "connected";
  const keepAwakeNow = useRef(props.keepAwake);
  keepAwakeNow.current = props.keepAwake;

  // The saved chunk size arrives after the first render.
  useEffect(() => setSizeText(String(props.chunkSize)), [props.chunkSize]);

  const running = progress?.state === "running";
  // Closing the window mid-update asks first.
  useEffect(() => {
    if (!running) return;
    const ask = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      event.returnValue = "A firmware update is running. Closing now leaves the device with part of it.";
      return event.returnValue;
    };
    window.addEventListener("beforeunload", ask);
    return () => window.removeEventListener("beforeunload", ask);
  }, [running]);

  let sizeProblem: string | null = null;
  let chunkSize = props.chunkSize;
  try {
    chunkSize = parseChunkSize(sizeText);
  } catch (error) {
    sizeProblem = (error as Error).message;
  }

  useBleEvent("onNotify", (event) => {
    if (event.channel !== "ota") return;
    let reply: OtaReply = { kind: "other" };
    let ack: Ack;
    try {
      const bytes = base64ToBytes(event.base64);
      reply = parseOtaReply(bytes);
      ack = { time: clockTime(new Date()), hex: bytesToHex(bytes), text: reply.kind === "ack" ? `= ${fmt(reply.count)}` : (describeOtaReply(reply) ?? "") };
    } catch {
      ack = { time: clockTime(new Date()), hex: `not Base64: ${event.base64.slice(0, 24)}`, text: "" };
    }
    replies.current = { total: replies.current.total + 1, recent: [...replies.current.recent.slice(-7), ack] };
    const s = session.current;
    if (s && reply.kind === "ack" && s.fault === null) s.fault = s.check.acknowledge(reply.count);
    for (const wake of [...waiters.current]) wake(reply);
  });

  /** The first reply `match` accepts, or null after `ms`; also woken by every acknowledgement. */
  const waitFor = <T,>(match: (reply: OtaReply | null) => T | null, ms = REPLY_MS): Promise<T | null> => {
    const now = match(null);
    if (now !== null) return Promise.resolve(now);
    return new Promise((resolve) => {
      const done = (value: T | null) => {
        clearTimeout(timer);
        waiters.current.delete(wake);
        resolve(value);
      };
      const wake = (reply: OtaReply | null) => {
        const value = match(reply);
        if (value !== null) done(value);
      };
      const timer = setTimeout(() => done(null), ms);
      waiters.current.add(wake);
    });
  };

  const write = (bytes: Uint8Array) =>
    call("QuorloBle", "Sending firmware data", TIME_LIMIT.write, (ble) => ble.writeOta(bytesToBase64(bytes))).catch(() => false);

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
  const run = async (resume: boolean) => {
    if (!image || image.bytes.length === 0) return;
    if (!connected) return notify("error", "Connect to a Q5 before updating its firmware.");
    if (sizeProblem !== null) return notify("error", sizeProblem);
    commitSize();
    const total = image.bytes.length;
    const deviceId = props.link.id;
    cancel.current = false;
    const rate = new RecentRate();
    let sent = 0;
    // Until the device says where it stands, a resume shows where it was cut off.
    const s = { check: new AckCheck(resume ? (progress?.acked ?? 0) : 0), fault: null as string | null };
    const report = (state: UpdateState, why?: string) => {
      rate.add(performance.now(), s.check.lastAck);
      setProgress({ state, sent, acked: s.check.lastAck, total, bytesPerSecond: rate.bytesPerSecond(), secondsLeft: rate.secondsLeft(total), why, deviceId });
    };
    report("running");
    void keepScreenOn(true);
    try {
      // Start, or ask the device how far it got.
      // The answer can come before the write's own completion: listen first.
      const statusReply = waitFor((r) => (r?.kind === "status" ? r : null));
      if (!(await write(resume ? QUERY_FRAME : startFrame(total)))) throw new UpdateFailure("the device did not take the start of the update", true);
      const status = await statusReply;
      if (!status) throw new UpdateFailure("the device did not answer the start of the update: it may not speak this update protocol");
      if (status.expected !== total) {
        throw new UpdateFailure(
          resume ? "the device no longer holds this update (it was restarted or another update began): start again" : `the device expects ${fmt(status.expected)} bytes, not ${fmt(total)}`,
        );
      }
      const from = resume ? status.received : 0;
      if (from > total) throw new UpdateFailure(`the device says it received ${fmt(from)} bytes of a ${fmt(total)}-byte image`);
      s.check = new AckCheck(from);
      sent = from;
      session.current = s;
      replies.current = { total: 0, recent: [] };
      report("running");
      if (resume) notify("info", `Resuming ${image.name} from byte ${fmt(from)}, where the device's count stands.`);

      // A few writes in flight at once: the module hands them to the device in call order, and the
      // round trips overlap.
      const inFlight: { offset: number; length: number; done: Promise<boolean> }[] = [];
      const settleOldest = async () => {
        const oldest = inFlight.shift()!;
        if (await oldest.done) return;
        // A link that takes a small write but not this chunk is carrying less than the chunk size.
        if (await write(QUERY_FRAME)) {
          throw new UpdateFailure(
            `the link refused a ${oldest.length}-byte chunk while it takes small writes: that is more than this link carries. Try a chunk size of ${smallerChunk(oldest.length)} bytes or fewer`,
          );
        }
        throw new UpdateFailure(`a write to ota failed at byte ${fmt(oldest.offset)}`, true);
      };
      let shownAt = 0;
      for (const chunk of dataWrites(image.bytes, chunkSize, from)) {
        if (cancel.current) {
          report("cancelled");
          notify("info", `Firmware update cancelled after ${formatBytes(s.check.lastAck)} of ${formatBytes(total)} acknowledged.`);
          return;
        }
        if (inFlight.length >= WRITES_IN_FLIGHT) await settleOldest();
        if (s.check.outstanding >= ACK_WINDOW) {
          const caughtUp = await waitFor(() => (s.fault !== null || s.check.outstanding < ACK_WINDOW ? true : null));
          if (!caughtUp) throw new UpdateFailure(`the device stopped acknowledging at ${fmt(s.check.lastAck)} bytes`, true);
        }
        if (s.fault !== null) throw new UpdateFailure(s.fault);
        // Owed before the write completes: the device's acknowledgement can come first.
        s.check.wrote(chunk.data.length);
        inFlight.push({ offset: chunk.offset, length: chunk.data.length, done: write(chunk.data) });
        sent += chunk.data.length;
        // Redraw at most every 100 ms: small chunks go faster than the screen needs to follow.
        const now = performance.now();
        if (now - shownAt > 100) {
          shownAt = now;
          report("running");
        }
      }
      while (inFlight.length > 0) await settleOldest();
      const allAcked = await waitFor(() => (s.fault !== null || s.check.outstanding === 0 ? true : null));
      if (s.fault !== null) throw new UpdateFailure(s.fault);
      if (!allAcked) throw new UpdateFailure(`the device acknowledged only ${fmt(s.check.lastAck)} of ${fmt(total)} bytes`);
      report("running");
      const resultReply = waitFor((r) => (r?.kind === "result" ? r : null));
      if (!(await write(END_FRAME))) throw new UpdateFailure("the device did not take the end of the update", true);
      const result = await resultReply;
      if (!result) throw new UpdateFailure("the device did not answer the end of the update, so it has not confirmed the image");
      if (result.outcome !== "success" || result.received !== total || result.expected !== total) {
        throw new UpdateFailure(
          `the device reports ${result.outcome === "mismatch" ? "a size mismatch" : "no success"}: it received ${fmt(result.received)} of ${fmt(result.expected)} bytes, and ${fmt(total)} were sent`,
        );
      }
      report("done");
      notify("info", `Firmware ${image.name} sent and confirmed by the device: ${formatBytes(total)}.`);
    } catch (error) {
      if (!(error instanceof UpdateFailure)) throw error;
      const lost = error.linkLost;
      const why = error.message;
      report(lost ? "interrupted" : "failed", why);
      if (lost) {
        notify("device", `The firmware update was interrupted: ${why}. When the device is back, resume from its last acknowledged byte.`);
        props.onLinkLost(why);
      } else {
        notify("device", `The firmware update failed: ${why}.`);
      }
    } finally {
      session.current = null;
      // The person's own setting, as it is now, decides what follows the update.
      if (!keepAwakeNow.current) void keepScreenOn(false);
    }
  };

  const canResume = progress?.state === "interrupted" && connected && props.link.id === progress.deviceId;
  const lastAck = acks.recent.length > 0 ? acks.recent[acks.recent.length - 1] : null;
  const percent = progress ? (progress.total === 0 ? 100 : (progress.acked / progress.total) * 100) : 0;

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
            blurOnSubmit={false}
          />
          <Text style={common.muted}>
            {`bytes per write (1–${MAX_CHUNK_SIZE}; the link must carry it)`}
            {image && sizeProblem === null ? ` · ${fmt(chunkCount(image.bytes.length, chunkSize))} writes` : ""}
          </Text>
        </View>
        {sizeProblem && <Text style={common.error}>{sizeProblem}</Text>}
        <View style={[common.row, { marginTop: 10 }]}>
          {running ? (
            <Button testID="cancel-update" label="Cancel" kind="danger" onPress={() => (cancel.current = true)} />
          ) : (
            <Button
              testID="start-update"
              label={progress?.state === "interrupted" ? "Start again" : "Start update"}
              kind={canResume ? "secondary" : "primary"}
              disabled={!image || image.bytes.length === 0 || !connected || sizeProblem !== null}
              onPress={() => void run(false)}
            />
          )}
          {canResume && <Button testID="resume-update" label={`Resume from byte ${fmt(progress.acked)}`} kind="primary" onPress={() => void run(true)} />}
          <Text style={[common.muted, { flex: 1 }]}>
            {!connected
              ? progress?.state === "interrupted"
                ? "Reconnect to the device to resume the update."
                : "Connect to a Q5 to update its firmware."
              : running
                ? "The screen is kept awake while the update runs."
                : ""}
          </Text>
        </View>
      </Card>

      <Card title="Progress" style={{ flex: 1, minHeight: 0 }}>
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
    </View>
  );
}
