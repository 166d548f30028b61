// Small building blocks shared by the panels.
import type { ReactNode } from "react";
import { Pressable, Switch, Text, View, type StyleProp, type TextStyle, type ViewStyle } from "react-native";
import { colors, common } from "./theme";

// Whether the person is using the keyboard: a ring on a button just clicked only distracts.
let keyboardInUse = false;
if (typeof window !== "undefined") {
  window.addEventListener("keydown", () => (keyboardInUse = true), true);
  window.addEventListener("pointerdown", () => (keyboardInUse = false), true);
}

/** The ring a control shows while it has the keyboard's focus. */
export function focusRing(focused: boolean, offset = 2) {
  const shown = focused && keyboardInUse;
  return { outlineStyle: "solid", outlineWidth: shown ? 2 : 0, outlineColor: colors.focus, outlineOffset: offset } as const;
}

type ButtonKind = "primary" | "secondary" | "danger";

export function Button(props: {
  label: string;
  onPress: () => void;
  disabled?: boolean;
  kind?: ButtonKind;
  testID?: string;
}) {
  const kind = props.kind ?? "secondary";
  const background = kind === "primary" ? colors.accent : kind === "danger" ? colors.bad : colors.card;
  const foreground = kind === "secondary" ? colors.text : colors.accentText;
  return (
    <Pressable
      accessibilityRole="button"
      testID={props.testID}
      disabled={props.disabled}
      onPress={props.onPress}
      style={({ hovered, focused }) => ({
        ...focusRing(focused),
        backgroundColor: background,
        borderColor: kind === "secondary" ? colors.border : background,
        borderWidth: 1,
        borderRadius: 6,
        paddingHorizontal: 12,
        paddingVertical: 6,
        marginRight: 8,
        opacity: props.disabled ? 0.45 : hovered ? 0.85 : 1,
        // CSS's "default", which react-native-web passes on (React Native's types know "auto" and "pointer").
        cursor: (props.disabled ? "default" : "pointer") as ViewStyle["cursor"],
      })}
    >
      <Text style={{ color: foreground, fontSize: 13, fontWeight: "500" }}>{props.label}</Text>
    </Pressable>
  );
}

/**
 * Text cut to `lines` lines; its whole text shows as the element's tooltip, so that nothing cut off
 * is out of reach.
 */
export function ClippedText(props: { text: string; lines?: number; style?: StyleProp<TextStyle>; testID?: string; selectable?: boolean }) {
  return (
    <Text
      // react-native-web's Text ref is its DOM element.
      ref={(node: object | null) => {
        if (node) (node as HTMLElement).title = props.text;
      }}
      style={props.style}
      numberOfLines={props.lines}
      testID={props.testID}
      selectable={props.selectable}
    >
      {props.text}
    </Text>
  );
}

/** A titled box; without a title (and nothing on the right) it has no header line. */
export function Card(props: { title?: string; right?: ReactNode; children: ReactNode; style?: StyleProp<ViewStyle> }) {
  return (
    <View style={[common.card, props.style]}>
      {(props.title || props.right) && (
        <View style={[common.row, { justifyContent: "space-between", marginBottom: 8 }]}>
          <Text style={common.cardTitle}>{props.title}</Text>
          {props.right}
        </View>
      )}
      {props.children}
    </View>
  );
}

export function LabeledSwitch(props: {
  label: string;
  value: boolean;
  onValueChange: (value: boolean) => void;
  disabled?: boolean;
  testID?: string;
}) {
  return (
    <View style={[common.row, { marginRight: 16 }]}>
      <Switch
        value={props.value}
        onValueChange={props.onValueChange}
        disabled={props.disabled}
        accessibilityLabel={props.label}
        testID={props.testID}
      />
      <Text style={[common.text, { marginLeft: 6 }]}>{props.label}</Text>
    </View>
  );
}

/** A row of mutually exclusive choices. */
export function Segmented<T extends string>(props: {
  options: readonly { value: T; label: string }[];
  value: T;
  onChange: (value: T) => void;
  testID?: string;
}) {
  return (
    <View style={[common.row, { borderColor: colors.border, borderWidth: 1, borderRadius: 6, overflow: "hidden" }]}>
      {props.options.map((option) => {
        const selected = option.value === props.value;
        return (
          <Pressable
            key={option.value}
            accessibilityRole="button"
            testID={props.testID && `${props.testID}-${option.value}`}
            onPress={() => props.onChange(option.value)}
            style={({ focused }) => ({
              ...focusRing(focused, -2),
              paddingHorizontal: 10,
              paddingVertical: 5,
              backgroundColor: selected ? colors.accent : colors.card,
              cursor: "pointer",
            })}
          >
            <Text style={{ fontSize: 12, color: selected ? colors.accentText : colors.text }}>{option.label}</Text>
          </Pressable>
        );
      })}
    </View>
  );
}

export function ProgressBar(props: { percent: number; color?: string; testID?: string }) {
  const percent = Math.max(0, Math.min(100, props.percent));
  return (
    <View
      testID={props.testID}
      accessibilityRole="progressbar"
      style={{ height: 10, borderRadius: 5, backgroundColor: colors.subtle, borderColor: colors.border, borderWidth: 1, overflow: "hidden" }}
    >
      <View style={{ width: `${percent}%`, height: "100%", backgroundColor: props.color ?? colors.accent }} />
    </View>
  );
}
