// What the console knows of the device: its advertisement, its firmware version (asked of it),
// and what its link is known to carry.
import { useEffect, useRef, useState } from "react";
import { Text, View } from "react-native";
import { formatAddress, isOpen, type Link, whoIs } from "../lib/connection";
import { VERSION_FRAME } from "../lib/ota";
import { askOta, writeSizes } from "../native";
import { useBleEvent, useInterval } from "./hooks";
import { common, MONO_FONT } from "./theme";
import { Card } from "./widgets";

interface Advertisement {
  name: string;
  rssi: number;
  at: number;
}

function Row(props: { label: string; value: string; testID?: string }) {
  return (
    <View style={[common.row, { marginBottom: 4, alignItems: "flex-start" }]}>
      <Text style={[common.muted, { width: 150 }]}>{props.label}</Text>
      <Text testID={props.testID} style={[common.text, { flex: 1, fontFamily: MONO_FONT }]} selectable>
        {props.value}
      </Text>
    </View>
  );
}

export function DeviceInfoPanel(props: { link: Link; chunkSize: number }) {
  const heard = useRef(new Map<string, Advertisement>());
  const [now, setNow] = useState(() => Date.now());
  const [version, setVersion] = useState<{ id: string; text: string } | null>(null);
  useInterval(() => setNow(Date.now()), 1000);
  useBleEvent("onScanResult", (r) => {
    if (typeof r?.id === "string" && typeof r.rssi === "number") heard.current.set(r.id, { name: typeof r.name === "string" ? r.name : "", rssi: r.rssi, at: Date.now() });
  });
  // Asked once the link is up: a device that does not answer has no version to tell.
  const { link } = props;
  const openId = link.state === "connected" ? link.id : "";
  useEffect(() => {
    if (!openId) return;
    let over = false;
    void (async () => {
      const text = await askOta("Asking the device its firmware version", VERSION_FRAME, (r) => (r.kind === "version" ? r.text : null));
      if (!over) setVersion({ id: openId, text: text ?? "not reported by the device" });
    })();
    return () => {
      over = true;
    };
  }, [openId]);

  const ad = link.id ? heard.current.get(link.id) : undefined;
  const largest = isOpen(link) ? writeSizes.largest() : 0;
  return (
    <Card title={link.id ? `Device information: ${whoIs(link)}` : "Device information"}>
      {link.id ? (
        <View testID="about-device">
          <Row label="Address" value={formatAddress(link.id)} />
          <Row label="Advertised name" value={ad ? ad.name || "(none)" : "not heard in this session's scans"} />
          <Row label="Last signal" value={ad ? `${ad.rssi} dBm, ${Math.round((now - ad.at) / 1000)} s ago` : "—"} />
          <Row label="Firmware version" testID="about-firmware-version" value={version?.id === link.id ? version.text : isOpen(link) ? "asking the device…" : "—"} />
          <Row
            label="Write size"
            testID="about-write-size"
            value={`chunks of ${props.chunkSize} bytes set; the largest write this link took: ${largest > 0 ? `${largest} bytes` : "none yet"}. The platform does not report the link's own limit (its MTU less 3 bytes).`}
          />
        </View>
      ) : (
        <Text style={common.muted}>Connect to a Q5 to see what it says about itself.</Text>
      )}
    </Card>
  );
}
