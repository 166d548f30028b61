// What the console tells the user, in one bar of fixed height at the bottom: the newest message
// still true, with the whole history a click away (src/lib/messages.ts decides what is still true).
// Nothing in the layout moves when a message comes or goes. Notes and errors go by themselves after
// a while; messages about a device stay until their cause ends or they are dismissed.
import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from "react";
import { Pressable, ScrollView, Text, View } from "react-native";
import { clockTime } from "../lib/async";
import { MessageList, type About, type Level, type Message } from "../lib/messages";
import { colors, common } from "./theme";
import { ClippedText, focusRing } from "./widgets";

type Notify = (level: Level, text: string, about?: About) => void;

interface LinkEvents {
  /** A device is connected: messages about others, and about its lost link, are over. */
  connected(device: string): void;
  /** The person disconnected: messages about devices are over. */
  disconnected(): void;
  /** Scanning runs: why it stopped before is over. */
  scanning(): void;
}

const NotifyContext = createContext<Notify>(() => {});
const LinkEventsContext = createContext<LinkEvents>({ connected: () => {}, disconnected: () => {}, scanning: () => {} });

/** Reports a message to the bar at the bottom of the window. */
export function useNotify(): Notify {
  return useContext(NotifyContext);
}

/** Tells the message bar what happened to the link, so that messages that are no longer true go. */
export function useLinkEvents(): LinkEvents {
  return useContext(LinkEventsContext);
}

const LIFETIME_MS: Record<Level, number | null> = { info: 6_000, error: 15_000, device: null };
export const BAR_HEIGHT = 34;

export function MessagesProvider(props: { idle: ReactNode; children: (bar: ReactNode) => ReactNode }) {
  const list = useRef(new MessageList());
  const [, setVersion] = useState(0);
  const [open, setOpen] = useState(false);
  const changed = useCallback(() => setVersion((v) => v + 1), []);

  const dismiss = useCallback(
    (key: number) => {
      list.current.dismiss(key);
      changed();
    },
    [changed],
  );

  const notify = useCallback<Notify>(
    (level, text, about) => {
      const message = list.current.add(level, text, clockTime(new Date()).slice(0, 8), about);
      changed();
      const lifetime = LIFETIME_MS[level];
      if (lifetime !== null) {
        setTimeout(() => {
          list.current.expire(message.key);
          changed();
        }, lifetime);
      }
    },
    [changed],
  );

  const events = useMemo<LinkEvents>(
    () => ({
      connected: (device) => {
        list.current.connected(device);
        changed();
      },
      disconnected: () => {
        list.current.disconnected();
        changed();
      },
      scanning: () => {
        list.current.scanning();
        changed();
      },
    }),
    [changed],
  );

  const newest = list.current.current;
  const all = list.current.history;

  const bar = (
    <View testID="messages" style={{ height: BAR_HEIGHT, marginTop: 6, position: "relative" }}>
      {open && all.length > 0 && (
        // Over the window's content, above the bar: opening it moves nothing.
        <View
          testID="message-list"
          style={[common.card, { position: "absolute", left: 0, right: 0, bottom: BAR_HEIGHT + 4, maxHeight: 260, padding: 6, marginBottom: 0, zIndex: 10, boxShadow: "0 4px 16px rgba(0,0,0,0.18)" }]}
        >
          <ScrollView>
            {all.map((m) => (
              <MessageRow key={m.key} message={m} onDismiss={m.state === "shown" ? () => dismiss(m.key) : undefined} />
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
            <Text style={common.muted}>{open ? "hide ▾" : all.length > 1 ? `${all.length - 1} more ▴` : "full text ▴"}</Text>
          </Pressable>
        </MessageRow>
      ) : (
        <View style={[common.row, { height: BAR_HEIGHT, paddingHorizontal: 10 }]}>
          <View style={{ flex: 1 }}>{props.idle}</View>
          {all.length > 0 && (
            <Pressable
              testID="message-more"
              accessibilityRole="button"
              onPress={() => setOpen((o) => !o)}
              style={({ focused }) => ({ ...focusRing(focused, 0), paddingHorizontal: 8, cursor: "pointer" })}
            >
              <Text style={common.muted}>{open ? "hide ▾" : `earlier messages (${all.length}) ▴`}</Text>
            </Pressable>
          )}
        </View>
      )}
    </View>
  );

  return (
    <NotifyContext.Provider value={notify}>
      <LinkEventsContext.Provider value={events}>{props.children(bar)}</LinkEventsContext.Provider>
    </NotifyContext.Provider>
  );
}

const STATE_NOTE: Record<Message["state"], string> = { shown: "", dismissed: " · dismissed", expired: "", over: " · no longer so" };

function MessageRow(props: { message: Message; onDismiss?: () => void; bar?: boolean; children?: ReactNode }) {
  const m = props.message;
  const bad = m.level !== "info";
  const past = m.state !== "shown";
  return (
    <View
      testID={past ? "message-past" : bad ? "message-error" : "message-info"}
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
      <ClippedText
        text={`${m.text}${STATE_NOTE[m.state]}`}
        style={[common.text, { flex: 1, color: past ? colors.muted : bad ? colors.bad : colors.text }]}
        lines={props.bar ? 1 : undefined}
      />
      {props.children}
      {props.onDismiss && (
        <Pressable
          accessibilityRole="button"
          accessibilityLabel="Dismiss"
          testID="message-dismiss"
          onPress={props.onDismiss}
          style={({ focused }) => ({ ...focusRing(focused, 0), paddingHorizontal: 6, cursor: "pointer" })}
        >
          <Text style={common.muted}>✕</Text>
        </Pressable>
      )}
    </View>
  );
}
