// Wallpaper: an image converted by the platform to 240 × 112 RGBA, drawn at several zoom levels
// and on a preview of the device's screen.
import { useEffect, useRef, useState } from "react";
import { ScrollView, Text, View } from "react-native-web";
import { WALLPAPER_HEIGHT, WALLPAPER_WIDTH, wallpaperPixels } from "../lib/wallpaper";
import { call, TIME_LIMIT } from "../native";
import { useInterval } from "./hooks";
import { useNotify } from "./messages";
import { colors, common, pixelText } from "./theme";
import { Button, Card } from "./widgets";

interface Wallpaper {
  name: string;
  pixels: Uint8ClampedArray<ArrayBuffer>;
}

const ZOOMS = [1, 2, 3] as const;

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
  }, [props.pixels, props.zoom]);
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
  const zoom = 2;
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

export function WallpaperPanel(props: { battery: number | null }) {
  const notify = useNotify();
  const [wallpaper, setWallpaper] = useState<Wallpaper | null>(null);
  const [choosing, setChoosing] = useState(false);

  const choose = async () => {
    setChoosing(true);
    try {
      const picked = await call("QuorloPlatform", "Converting the image", TIME_LIMIT.chooser, (p) => p.pickWallpaperRgba240x112());
      if (picked === null) return;
      setWallpaper({ name: picked.name, pixels: wallpaperPixels(picked.base64Rgba) });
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
          <Button testID="choose-wallpaper" label="Choose image…" kind="primary" disabled={choosing} onPress={() => void choose()} />
          <Text testID="wallpaper-name" style={[common.text, { flex: 1 }]} numberOfLines={1}>
            {wallpaper
              ? `${wallpaper.name} · scaled to cover 240 × 112 and cut around its centre`
              : "Pick a picture: it is scaled to cover the Q5's 240 × 112 screen and cut around its centre."}
          </Text>
        </View>
        <Text style={[common.cardTitle, { fontSize: 13, marginBottom: 6 }]}>On the device's screen</Text>
        <ScreenPreview wallpaper={wallpaper} battery={props.battery} />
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
