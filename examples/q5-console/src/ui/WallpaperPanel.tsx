// Wallpaper: an image converted by the platform to 240 × 112 RGBA, drawn at several zoom levels
// and on a preview of the device's screen, and sent to the device over "ota" with the sim's
// wallpaper upload (every acknowledgement checked, done on the device's verdict on its checksum).
import { useEffect, useRef, useState } from "react";
import { ScrollView, Text, View } from "react-native";
import { base64ToBytes, bytesToBase64 } from "../lib/bytes";
import { formatBytes } from "../lib/firmware";
import { crc32, crcText, WALLPAPER_FRAMES, WALLPAPER_HELD_FRAME } from "../lib/ota";
import { quitWarning, Upload, UPDATE_LIMITS, type UpdateState } from "../lib/update";
import { parseSentWallpaper, shownWallpaper, WALLPAPER_HEIGHT, WALLPAPER_WIDTH, wallpaperPixels, type SentWallpaper } from "../lib/wallpaper";
import { askOta, call, TIME_LIMIT, writeOta } from "../native";
import type { Link } from "../lib/connection";
import { useBleEvent, useCloseQuestion, useInterval, useWindowSize } from "./hooks";
import { useNotify } from "./messages";
import { colors, common, pixelText } from "./theme";
import { Button, Card, ProgressBar } from "./widgets";

interface Wallpaper {
  name: string;
  /** As the device takes it (premultiplied alpha). */
  rgba: Uint8Array;
  pixels: Uint8ClampedArray<ArrayBuffer>;
}

interface Sending {
  state: UpdateState;
  acked: number;
  why?: string;
  /** The picture and the device it went to, for a resume. */
  wallpaper: Wallpaper;
  deviceId: string;
}

const ZOOMS = [1, 2, 3] as const;
/** The store's key for the last wallpaper a device confirmed. */
const SENT_WALLPAPER_KEY = "sentWallpaper";

/** The picture at an integer zoom, pixels kept square and sharp. */
function WallpaperCanvas(props: { pixels: Uint8ClampedArray<ArrayBuffer> | null; zoom: number; testID?: string }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const target = canvas.current?.getContext("2d");
    if (!target) return;
    target.clearRect(0, 0, WALLPAPER_WIDTH * props.zoom, WALLPAPER_HEIGHT * props.zoom);
    if (!props.pixels) return;
    const source = document.createElement("canvas");
    source.width = WALLPAPER_WIDTH;
    source.height = WALLPAPER_HEIGHT;
    source.getContext("2d")?.putImageData(new ImageData(props.pixels, WALLPAPER_WIDTH, WALLPAPER_HEIGHT), 0, 0);
    target.imageSmoothingEnabled = false;
    target.drawImage(source, 0, 0, WALLPAPER_WIDTH * props.zoom, WALLPAPER_HEIGHT * props.zoom);
    // On every render: WebKit can drop a hidden canvas's pixels, and the tab that shows it again renders it.
  });
  return (
    <canvas
      ref={canvas}
      data-testid={props.testID}
      width={WALLPAPER_WIDTH * props.zoom}
      height={WALLPAPER_HEIGHT * props.zoom}
      style={{
        display: "block",
        imageRendering: "pixelated",
        // A checkerboard shows where the picture is transparent.
        backgroundColor: "#fff",
        backgroundImage: "repeating-conic-gradient(#d8dde4 0% 25%, #ffffff 0% 50%)",
        backgroundSize: "16px 16px",
      }}
    />
  );
}

function clock(): string {
  const d = new Date();
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

/** The Q5's screen at twice its size: the wallpaper with the device's own text in its pixel font. */
function ScreenPreview(props: { wallpaper: Wallpaper | null; battery: number | null }) {
  const [time, setTime] = useState(clock);
  useInterval(() => setTime(clock()), 10_000);
  // Twice the device's size where the window leaves the panel room for it (2 × 240 px and the
  // frame beside the devices column), else its own size: never cut off, and known before layout.
  const zoom = useWindowSize().width >= 880 ? 2 : 1;
  const overlay = {
    position: "absolute",
    ...pixelText(zoom),
    color: "#ffffff",
    textShadowColor: "#000000",
    textShadowOffset: { width: zoom, height: zoom },
    textShadowRadius: 0,
  } as const;
  return (
    <View style={{ alignSelf: "flex-start", padding: 14, backgroundColor: "#1f2937", borderRadius: 14 }}>
      <View testID="screen-preview" style={{ width: WALLPAPER_WIDTH * zoom, height: WALLPAPER_HEIGHT * zoom, backgroundColor: colors.screen, overflow: "hidden" }}>
        <WallpaperCanvas pixels={props.wallpaper?.pixels ?? null} zoom={zoom} />
        <Text style={{ ...overlay, left: 8, top: 4 }}>{time}</Text>
        <Text style={{ ...overlay, right: 8, top: 4 }}>{props.battery === null ? "--%" : `${Math.min(100, props.battery)}%`}</Text>
        <Text style={{ ...overlay, left: 8, right: 8, bottom: 4 }} numberOfLines={1}>
          {props.wallpaper ? props.wallpaper.name : "No wallpaper"}
        </Text>
      </View>
    </View>
  );
}

export function WallpaperPanel(props: {
  battery: number | null;
  link: Link;
  chunkSize: number;
  /** Another transfer on ota is running: the device holds one at a time. */
  busy: boolean;
  onRunning: (running: boolean) => void;
  onLinkLost: (reason: string) => void;
}) {
  const notify = useNotify();
  const [wallpaper, setWallpaper] = useState<Wallpaper | null>(null);
  const [choosing, setChoosing] = useState(false);
  const [sending, setSending] = useState<Sending | null>(null);
  // What the device confirmed holding: the last picture whose upload it verified.
  // wallpaper null: the device shows one this console did not see it confirm (crc), or none (crc null).
  const [onDevice, setOnDevice] = useState<{ wallpaper: Wallpaper | null; deviceId: string; crc: number | null } | null>(null);
  const upload = useRef<Upload | null>(null);
  const connected = props.link.state === "connected";
  const running = sending?.state === "running";

  useBleEvent("onNotify", (event) => {
    if (event.channel !== "ota" || !upload.current) return;
    try {
      upload.current.reply(base64ToBytes(event.base64));
    } catch {
      // Not Base64: the command log shows it; the upload waits for a reply it can read.
    }
  });

  const write = (bytes: Uint8Array) => writeOta("Sending the wallpaper", bytes);

  // After a restart, or with another device: the device says which wallpaper it shows (its size
  // and CRC-32); the one this console last saw it confirm is kept, to be drawn when they match.
  const openId = connected ? props.link.id : "";
  useEffect(() => {
    if (!openId || upload.current) return;
    let over = false;
    void (async () => {
      const [held, stored] = await Promise.all([
        askOta("Asking the device which wallpaper it shows", WALLPAPER_HELD_FRAME, (r) => (r.kind === "held" ? r : null)),
        call("QuorloPlatform", "Reading the last wallpaper sent", TIME_LIMIT.quick, (p) => p.storageGet(SENT_WALLPAPER_KEY)).catch(() => null),
      ]);
      if (over || !held || upload.current) return;
      const kept = parseSentWallpaper(stored);
      const shown = shownWallpaper(held, kept, openId);
      setOnDevice(
        shown === "kept" && kept
          ? { wallpaper: { name: kept.name, rgba: base64ToBytes(kept.base64Rgba), pixels: wallpaperPixels(kept.base64Rgba) }, deviceId: openId, crc: held.crc }
          : { wallpaper: null, deviceId: openId, crc: shown === "none" ? null : held.crc },
      );
    })();
    return () => {
      over = true;
    };
  }, [openId]);

  const keepSent = (sent: SentWallpaper) =>
    void call("QuorloPlatform", "Keeping the wallpaper sent", TIME_LIMIT.quick, (p) => p.storageSet(SENT_WALLPAPER_KEY, JSON.stringify(sent))).catch((error) =>
      notify("error", (error as Error).message),
    );

  const send = async (resume: boolean) => {
    const picture = resume && sending ? sending.wallpaper : wallpaper;
    if (!picture || !connected || props.busy) return;
    const deviceId = props.link.id;
    const total = picture.rgba.length;
    let shownAt = 0;
    const run = new Upload(
      picture.rgba,
      props.chunkSize,
      {
        write,
        progress: (_sent, acked) => {
          const now = performance.now();
          if (now - shownAt < 100) return;
          shownAt = now;
          setSending({ state: "running", acked, wallpaper: picture, deviceId });
        },
      },
      UPDATE_LIMITS,
      resume ? (sending?.acked ?? 0) : 0,
      WALLPAPER_FRAMES,
    );
    upload.current = run;
    props.onRunning(true);
    setSending({ state: "running", acked: run.acked, wallpaper: picture, deviceId });
    const outcome = await run.run(resume);
    upload.current = null;
    props.onRunning(false);
    setSending({ state: outcome.state, acked: run.acked, why: outcome.why, wallpaper: picture, deviceId });
    if (outcome.state === "done") {
      setOnDevice({ wallpaper: picture, deviceId, crc: crc32(picture.rgba) });
      keepSent({ deviceId, name: picture.name, base64Rgba: bytesToBase64(picture.rgba) });
      notify("info", `Wallpaper ${picture.name} sent; the device confirmed all ${formatBytes(total)} by their checksum.`);
    } else if (outcome.state === "interrupted") {
      notify("device", `The wallpaper upload was interrupted: ${outcome.why}. When the device is back, resume from its last acknowledged byte.`, { device: deviceId, link: true });
      props.onLinkLost(outcome.why ?? "the wallpaper upload was cut off");
    } else if (outcome.state === "failed") {
      notify("device", `The wallpaper upload failed: ${outcome.why}.`, { device: deviceId });
    }
  };

  // Closing the window mid-upload asks first.
  useCloseQuestion(running && sending ? quitWarning("wallpaper", sending.wallpaper.name, sending.acked, sending.wallpaper.rgba.length) : null);

  const canResume = sending?.state === "interrupted" && connected && props.link.id === sending.deviceId;
  const percent = sending ? (sending.acked / sending.wallpaper.rgba.length) * 100 : 0;

  const choose = async () => {
    setChoosing(true);
    try {
      const picked = await call("QuorloPlatform", "Converting the image", TIME_LIMIT.chooser, (p) => p.pickWallpaperRgba240x112());
      if (picked === null) return;
      setWallpaper({ name: picked.name, rgba: base64ToBytes(picked.base64Rgba), pixels: wallpaperPixels(picked.base64Rgba) });
      // The last upload's outcome was about the old picture.
      setSending(null);
    } catch (error) {
      notify("error", `${(error as Error).message} Choose another picture: PNG, JPEG, BMP, WebP or GIF (GIF files show under "All Files").`);
    } finally {
      setChoosing(false);
    }
  };

  return (
    <ScrollView style={{ flex: 1 }}>
      <Card title="Wallpaper (240 × 112)">
        <View style={[common.row, { marginBottom: 12 }]}>
          <Button testID="choose-wallpaper" label="Choose image…" kind="primary" disabled={choosing || running} onPress={() => void choose()} />
          <Text testID="wallpaper-name" style={[common.text, { flex: 1 }]} numberOfLines={1}>
            {wallpaper
              ? `${wallpaper.name} · scaled to cover 240 × 112 and cut around its centre`
              : "Pick a picture: it is scaled to cover the Q5's 240 × 112 screen and cut around its centre."}
          </Text>
        </View>
        <Text style={[common.cardTitle, { fontSize: 13, marginBottom: 6 }]}>On the device's screen</Text>
        <ScreenPreview wallpaper={wallpaper ?? onDevice?.wallpaper ?? null} battery={props.battery} />
      </Card>
      <Card title="Send to the device (ota, 0x331F)">
        <View style={[common.row, { marginBottom: 8, flexWrap: "wrap" }]}>
          <Button
            testID="send-wallpaper"
            label={sending?.state === "interrupted" ? "Send again" : "Send to device"}
            kind={canResume ? "secondary" : "primary"}
            disabled={running || !wallpaper || !connected || props.busy}
            onPress={() => void send(false)}
          />
          {canResume && !running && (
            <Button testID="resume-wallpaper" label={`Resume from byte ${sending.acked.toLocaleString("en-US")}`} kind="primary" onPress={() => void send(true)} />
          )}
          <Text style={[common.muted, { flex: 1, minWidth: 200 }]}>
            {!connected
              ? sending?.state === "interrupted"
                ? "Reconnect to the device to resume the upload."
                : "Connect to a Q5 to send it a wallpaper."
              : props.busy && !running
                ? "A firmware update is running; the device takes one transfer at a time."
                : ""}
          </Text>
          {running && <Button testID="cancel-wallpaper" label="Cancel upload" kind="danger" onPress={() => upload.current?.cancel()} />}
        </View>
        {sending && (
          <View style={{ marginBottom: 8 }}>
            <ProgressBar
              testID="wallpaper-progress"
              percent={percent}
              color={sending.state === "failed" || sending.state === "interrupted" ? colors.bad : sending.state === "done" ? colors.good : colors.accent}
            />
            <Text testID="wallpaper-status" style={[common.text, { marginTop: 6 }]}>
              {`${Math.floor(percent)} % · ${formatBytes(sending.acked)} of ${formatBytes(sending.wallpaper.rgba.length)} acknowledged`}
              {{ running: "", done: " · done, checksum confirmed by the device", cancelled: " · cancelled", failed: " · failed", interrupted: " · interrupted" }[sending.state]}
            </Text>
            {sending.why && <Text testID="wallpaper-why" style={[common.error, { marginTop: 4 }]}>{`${sending.state === "interrupted" ? "Interrupted" : "Failed"}: ${sending.why}.`}</Text>}
          </View>
        )}
        <Text style={[common.cardTitle, { fontSize: 13, marginBottom: 6 }]}>The device's copy</Text>
        {onDevice?.wallpaper ? (
          <View>
            <Text testID="device-wallpaper-name" style={[common.muted, { marginBottom: 4 }]}>
              {`${onDevice.wallpaper.name}: the bytes the device confirmed by their checksum (CRC-32 ${crcText(onDevice.crc ?? 0)})`}
            </Text>
            <View style={{ alignSelf: "flex-start" }}>
              <WallpaperCanvas testID="device-wallpaper" pixels={onDevice.wallpaper.pixels} zoom={1} />
            </View>
          </View>
        ) : (
          <Text testID="wallpaper-on-device" style={common.muted}>
            {!onDevice
              ? connected
                ? "Asking the device which wallpaper it shows…"
                : "Connect to a Q5 to see which wallpaper it shows."
              : onDevice.crc === null
                ? "The device shows no wallpaper of its own."
                : `The device shows a wallpaper this console did not send (CRC-32 ${crcText(onDevice.crc)}); send one to see it here.`}
          </Text>
        )}
      </Card>
      <Card title="Zoom levels">
        {ZOOMS.map((zoom) => (
          <View key={zoom} style={{ marginBottom: 12 }}>
            <Text style={[common.muted, { marginBottom: 4 }]}>{`${zoom}× (${WALLPAPER_WIDTH * zoom} × ${WALLPAPER_HEIGHT * zoom})`}</Text>
            <ScrollView horizontal>
              <WallpaperCanvas testID={`wallpaper-${zoom}x`} pixels={wallpaper?.pixels ?? null} zoom={zoom} />
            </ScrollView>
          </View>
        ))}
      </Card>
    </ScrollView>
  );
}
