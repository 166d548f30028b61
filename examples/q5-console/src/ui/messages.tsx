// What the console tells the user, in one bar of fixed height at the bottom: the newest message,
// with the recent ones a click away. Nothing in the layout moves when a message comes or goes.
// Notes and errors go by themselves after a while; errors about the device stay until dismissed.
import { createContext, useCallback, useContext, useRef, useState, type ReactNode } from "react";
import { Pressable, ScrollView, Text, View } from "react-native-web";
import { clockTime } from "../lib/async";
import { colors, common } from "./theme";
import { focusRing } from "./widgets";

/** "device": an error about the device or the link, kept until the person dismisses it. */
export type Level = "info" | "error" | "device";

interface Message {
  key: number;
  level: Level;
  text: string;
  time: string;
}

type Notify = (level: Level, text: string) => void;

const NotifyContext = createContext<Notify>(() => {});

/** Reports a message to the bar at the bottom of the window. */
export function useNotify(): Notify {
  return useContext(NotifyContext);
}

const KEPT = 20;
const LIFETIME_MS: Record<Level, number | null> = { info: 6_000, error: 15_000, device: null };
export const BAR_HEIGHT = 34;

export function MessagesProvider(props: { idle: ReactNode; children: (bar: ReactNode) => ReactNode }) {
  const [messages, setMessages] = useState<Message[]>([]);
  const [open, setOpen] = useState(false);
  const next = useRef(1);

  const dismiss = useCallback((key: number) => setMessages((list) => list.filter((m) => m.key !== key)), []);

  const notify = useCallback<Notify>(
    (level, text) => {
      const message = { key: next.current++, level, text, time: clockTime(new Date()).slice(0, 8) };
      setMessages((list) => [...list, message].slice(-KEPT));
      const lifetime = LIFETIME_MS[level];
      if (lifetime !== null) setTimeout(() => dismiss(message.key), lifetime);
    },
    [dismiss],
  );

  const newest = messages[messages.length - 1];
  const all = [...messages].reverse();

  const bar = (
    <View testID="messages" style={{ height: BAR_HEIGHT, marginTop: 6, position: "relative" }}>
      {open && newest && (
        // Over the window's content, above the bar: opening it moves nothing.
        <View
          testID="message-list"
          style={[common.card, { position: "absolute", left: 0, right: 0, bottom: BAR_HEIGHT + 4, maxHeight: 260, padding: 6, marginBottom: 0, zIndex: 10, boxShadow: "0 4px 16px rgba(0,0,0,0.18)" }]}
        >
          <ScrollView>
            {all.map((m) => (
              <MessageRow key={m.key} message={m} onDismiss={() => dismiss(m.key)} />
            ))}
          </ScrollView>
        </View>
      )}
      {newest ? (
        <MessageRow message={newest} onDismiss={() => dismiss(newest.key)} bar>
          <Pressable
            testID="message-more"
            accessibilityRole="button"
            onPress={() => setOpen((o) => !o)}
            style={({ focused }) => ({ ...focusRing(focused, 0), paddingHorizontal: 8, cursor: "pointer" })}
          >
            <Text style={common.muted}>{open ? "hide ▾" : messages.length > 1 ? `${messages.length - 1} more ▴` : "full text ▴"}</Text>
          </Pressable>
        </MessageRow>
      ) : (
        <View style={[common.row, { height: BAR_HEIGHT, paddingHorizontal: 10 }]}>{props.idle}</View>
      )}
    </View>
  );

  return <NotifyContext.Provider value={notify}>{props.children(bar)}</NotifyContext.Provider>;
}

function MessageRow(props: { message: Message; onDismiss: () => void; bar?: boolean; children?: ReactNode }) {
  const m = props.message;
  const bad = m.level !== "info";
  return (
    <View
      testID={bad ? "message-error" : "message-info"}
      style={[
        common.row,
        {
          height: props.bar ? BAR_HEIGHT : undefined,
          backgroundColor: bad ? colors.badBackground : colors.infoBackground,
          borderColor: bad ? colors.bad : colors.accent,
          borderLeftWidth: 4,
          paddingHorizontal: 10,
          paddingVertical: props.bar ? 0 : 5,
          marginBottom: props.bar ? 0 : 4,
          borderRadius: 4,
        },
      ]}
    >
      <Text style={[common.muted, { marginRight: 8 }]}>{m.time}</Text>
      <Text style={[common.text, { flex: 1, color: bad ? colors.bad : colors.text }]} numberOfLines={props.bar ? 1 : undefined}>
        {m.text}
      </Text>
      {props.children}
      <Pressable
        accessibilityRole="button"
        accessibilityLabel="Dismiss"
        testID="message-dismiss"
        onPress={props.onDismiss}
        style={({ focused }) => ({ ...focusRing(focused, 0), paddingHorizontal: 6, cursor: "pointer" })}
      >
        <Text style={common.muted}>✕</Text>
      </Pressable>
    </View>
  );
}
