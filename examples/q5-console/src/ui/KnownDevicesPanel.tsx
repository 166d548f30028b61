// The devices connected before, newest first, each a click from connecting again.
import { Text, View } from "react-native";
import { formatAddress, type Link } from "../lib/connection";
import type { SeenDevice } from "../lib/known";
import type { KnownDevice } from "../lib/settings";
import { colors, common, MONO_FONT } from "./theme";
import { Button, Card } from "./widgets";

function when(at: number): string {
  const d = new Date(at);
  const sameDay = d.toDateString() === new Date().toDateString();
  return sameDay ? `today ${d.toLocaleTimeString("en-GB")}` : d.toLocaleString("en-GB");
}

export function KnownDevicesPanel(props: { devices: readonly SeenDevice[]; link: Link; onConnect: (device: KnownDevice) => void }) {
  const busy = props.link.state === "connecting";
  return (
    <Card title="Known devices">
      {props.devices.length === 0 && <Text style={common.muted}>Devices you connect to are listed here, to connect again in one click.</Text>}
      {props.devices.map((d) => {
        const current = props.link.id === d.id && props.link.state !== "disconnected";
        return (
          <View key={d.id} testID={`known-${d.id}`} style={[common.row, { paddingVertical: 4, paddingHorizontal: 6, marginBottom: 4, borderRadius: 6, backgroundColor: current ? colors.infoBackground : colors.subtle }]}>
            <View style={{ flex: 1, minWidth: 0 }}>
              <Text style={[common.text, { fontWeight: "600" }]} numberOfLines={1}>
                {d.name || formatAddress(d.id)}
              </Text>
              <Text style={common.muted} numberOfLines={1}>
                <Text style={{ fontFamily: MONO_FONT }}>{formatAddress(d.id)}</Text>
                {`  ·  last seen ${when(d.lastSeen)}`}
              </Text>
            </View>
            <Button testID={`known-connect-${d.id}`} label={current ? "This link" : "Connect"} disabled={busy || current} onPress={() => props.onConnect({ id: d.id, name: d.name })} />
          </View>
        );
      })}
    </Card>
  );
}
