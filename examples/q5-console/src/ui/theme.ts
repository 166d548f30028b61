import { StyleSheet } from "react-native";

// Light and dark palettes as CSS custom properties: the page follows the desktop's colour scheme
// (prefers-color-scheme) and changes with it, with nothing redrawn.
const LIGHT = {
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
  violet: "#7c3aed",
};
type ColorName = keyof typeof LIGHT;
const DARK: Record<ColorName, string> = {
  background: "#15191f",
  card: "#1f252d",
  border: "#3a434f",
  text: "#e6eaf0",
  muted: "#9aa5b3",
  accent: "#3b82f6",
  accentText: "#ffffff",
  good: "#22c55e",
  warn: "#f59e0b",
  bad: "#f87171",
  badBackground: "#3b1d1f",
  infoBackground: "#1c2a43",
  subtle: "#262d36",
  screen: "#0b0f14",
  focus: "#fbbf24",
  violet: "#a78bfa",
};

const cssName = (name: string) => `--q5-${name.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`)}`;
const declarations = (palette: Record<ColorName, string>) =>
  Object.entries(palette)
    .map(([name, value]) => `${cssName(name)}:${value};`)
    .join("");

/** The palettes as a style sheet: light by default, dark where the desktop prefers it. */
const PALETTE_CSS = `:root{color-scheme:light dark;${declarations(LIGHT)}}@media (prefers-color-scheme: dark){:root{${declarations(DARK)}}}body{background:var(--q5-background)}`;

if (typeof document !== "undefined") {
  const sheet = document.createElement("style");
  sheet.textContent = PALETTE_CSS;
  document.head.appendChild(sheet);
}

export const colors = Object.fromEntries(Object.keys(LIGHT).map((name) => [name, `var(${cssName(name)})`])) as Record<ColorName, string>;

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
