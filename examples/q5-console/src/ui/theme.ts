import { StyleSheet } from "react-native";

export const colors = {
  background: "#eef1f5",
  card: "#ffffff",
  border: "#d5dbe3",
  text: "#1d2430",
  muted: "#5f6b7a",
  accent: "#2563eb",
  accentText: "#ffffff",
  good: "#15803d",
  warn: "#b45309",
  bad: "#b91c1c",
  badBackground: "#fdecec",
  infoBackground: "#e8f0fe",
  subtle: "#f5f7fa",
  screen: "#0b0f14",
  focus: "#f59e0b",
};

/**
 * The device's own pixel font, installed by the host: first the family fontconfig reports for the
 * installed file, then the name Windows registers it under; monospace where it is missing.
 */
export const PIXEL_FONT = '"Fusion Pixel 12px Proportional zh_hans", "Fusion Pixel 12px Prop zh-Hans", monospace';
/** The pixel font's grid: 12 px per em, lines of 18 px (ascent 14, descent 4). */
export const PIXEL_FONT_SIZE = 12;
const PIXEL_LINE_HEIGHT = 18;

/**
 * Pixel-true text at a whole `scale` of the font's own size: unsmoothed, on whole pixels, so that
 * each of the font's pixels is one scale × scale block of screen pixels.
 */
export function pixelText(scale: number) {
  const whole = Math.max(1, Math.round(scale));
  return {
    fontFamily: PIXEL_FONT,
    fontSize: PIXEL_FONT_SIZE * whole,
    lineHeight: PIXEL_LINE_HEIGHT * whole,
    WebkitFontSmoothing: "none",
    fontKerning: "none",
    textRendering: "optimizeSpeed",
  } as const;
}
export const MONO_FONT = 'ui-monospace, "DejaVu Sans Mono", monospace';

export const common = StyleSheet.create({
  card: {
    backgroundColor: colors.card,
    borderColor: colors.border,
    borderWidth: 1,
    borderRadius: 8,
    padding: 12,
    marginBottom: 12,
  },
  cardTitle: { fontSize: 15, fontWeight: "600", color: colors.text },
  row: { flexDirection: "row", alignItems: "center" },
  text: { fontSize: 13, color: colors.text },
  muted: { fontSize: 12, color: colors.muted },
  error: { fontSize: 12, color: colors.bad },
  mono: { fontFamily: MONO_FONT, fontSize: 12, color: colors.text },
  input: {
    borderColor: colors.border,
    borderWidth: 1,
    borderRadius: 6,
    paddingHorizontal: 8,
    paddingVertical: 6,
    fontSize: 13,
    color: colors.text,
    backgroundColor: colors.card,
  },
});
