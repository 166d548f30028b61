// What the console tells the user: failures stay until dismissed, other notes fade after a while.
import { createContext, useCallback, useContext, useRef, useState, type ReactNode } from "react";
import { Pressable, Text, View } from "react-native-web";
import { clockTime } from "../lib/async";
import { colors, common } from "./theme";

export type Level = "error" | "info";

interface Message {
  key: number;
  level: Level;
  text: string;
  time: string;
}

type Notify = (level: Level, text: string) => void;

const NotifyContext = createContext<Notify>(() => {});

/** Reports a message to the strip at the bottom of the window. */
export function useNotify(): Notify {
  return useContext(NotifyContext);
}

const MAX_SHOWN = 4;
const INFO_LIFETIME_MS = 6_000;

export function MessagesProvider(props: { children: (strip: ReactNode) => ReactNode }) {
  const [messages, setMessages] = useState<Message[]>([]);
  const next = useRef(1);

  const notify = useCallback<Notify>((level, text) => {
    const message = { key: next.current++, level, text, time: clockTime(new Date()) };
    setMessages((list) => [...list, message].slice(-MAX_SHOWN));
    if (level === "info") {
      setTimeout(() => setMessages((list) => list.filter((m) => m.key !== message.key)), INFO_LIFETIME_MS);
    }
  }, []);

  const dismiss = (key: number) => setMessages((list) => list.filter((m) => m.key !== key));

  const strip = (
    <View testID="messages">
      {messages.map((m) => (
        <View
          key={m.key}
          testID={m.level === "error" ? "message-error" : "message-info"}
          style={[
            common.row,
            {
              backgroundColor: m.level === "error" ? colors.badBackground : colors.infoBackground,
              borderColor: m.level === "error" ? colors.bad : colors.accent,
              borderLeftWidth: 4,
              paddingHorizontal: 10,
              paddingVertical: 6,
              marginTop: 4,
              borderRadius: 4,
            },
          ]}
        >
          <Text style={[common.muted, { marginRight: 8 }]}>{m.time}</Text>
          <Text style={[common.text, { flex: 1, color: m.level === "error" ? colors.bad : colors.text }]}>{m.text}</Text>
          <Pressable accessibilityRole="button" accessibilityLabel="Dismiss" onPress={() => dismiss(m.key)} style={{ paddingHorizontal: 6, cursor: "pointer" }}>
            <Text style={common.muted}>✕</Text>
          </Pressable>
        </View>
      ))}
    </View>
  );

  return <NotifyContext.Provider value={notify}>{props.children(strip)}</NotifyContext.Provider>;
}
