// The signal of every Q5 heard while scanning and the connected device's battery level, over the
// session, drawn as SVG with d3's scales and line shapes.
import { scaleLinear } from "d3-scale";
import { line } from "d3-shape";
import { useEffect, useRef, useState } from "react";
import { Text, View } from "react-native";
import { formatAddress } from "../lib/connection";
import { Series, SeriesMap, type Point } from "../lib/series";
import { useBleEvent, useInterval } from "./hooks";
import { colors, common } from "./theme";
import { Card } from "./widgets";

const LINE_COLORS = [colors.accent, colors.violet, colors.good, colors.warn, "#0891b2", "#db2777"];
const HEIGHT = 120;
const MARGIN = { left: 36, right: 8, top: 8, bottom: 18 };

function Plot(props: { series: { name: string; points: readonly Point[] }[]; domain: [number, number]; unit: string; testID: string; empty: string }) {
  const [width, setWidth] = useState(420);
  const all = props.series.flatMap((s) => s.points);
  if (all.length === 0) return <Text style={[common.muted, { height: HEIGHT, paddingTop: 8 }]}>{props.empty}</Text>;
  const first = Math.min(...all.map((p) => p.t));
  const last = Math.max(first + 10_000, ...all.map((p) => p.t));
  const x = scaleLinear().domain([first, last]).range([MARGIN.left, width - MARGIN.right]);
  const y = scaleLinear().domain(props.domain).range([HEIGHT - MARGIN.bottom, MARGIN.top]).nice();
  const path = line<Point>().x((p) => x(p.t)).y((p) => y(p.v));
  return (
    <View onLayout={(e) => setWidth(Math.max(200, Math.floor(e.nativeEvent.layout.width)))}>
      <svg data-testid={props.testID} width={width} height={HEIGHT} style={{ display: "block", color: colors.muted }}>
        {y.ticks(4).map((v) => (
          <g key={v}>
            <line x1={MARGIN.left} x2={width - MARGIN.right} y1={y(v)} y2={y(v)} style={{ stroke: colors.border }} />
            <text x={MARGIN.left - 4} y={y(v) + 4} textAnchor="end" fontSize={10} fill="currentColor">{`${v}`}</text>
          </g>
        ))}
        {x.ticks(5).map((t) => (
          <text key={t} x={x(t)} y={HEIGHT - 4} textAnchor="middle" fontSize={10} fill="currentColor">
            {`${Math.round((t - first) / 1000)} s`}
          </text>
        ))}
        {props.series.map((s, i) => (
          <path key={s.name} data-series={s.name} d={path([...s.points]) ?? ""} fill="none" style={{ stroke: LINE_COLORS[i % LINE_COLORS.length] }} strokeWidth={1.5} />
        ))}
      </svg>
      <View style={[common.row, { flexWrap: "wrap" }]}>
        {props.series.map((s, i) => (
          <Text key={s.name} style={[common.muted, { marginRight: 12 }]}>
            <Text style={{ color: LINE_COLORS[i % LINE_COLORS.length] }}>{"━ "}</Text>
            {`${s.name}: ${s.points[s.points.length - 1]?.v ?? "—"} ${props.unit}`}
          </Text>
        ))}
      </View>
    </View>
  );
}

export function PlotsPanel(props: { battery: number | null }) {
  const signals = useRef(new SeriesMap());
  const names = useRef(new Map<string, string>());
  const battery = useRef(new Series());
  const [, redraw] = useState(0);
  const dirty = useRef(false);
  useBleEvent("onScanResult", (result) => {
    if (typeof result?.id !== "string" || typeof result.rssi !== "number" || !Number.isFinite(result.rssi)) return;
    signals.current.add(result.id, Date.now(), result.rssi);
    if (typeof result.name === "string") names.current.set(result.id, result.name);
    dirty.current = true;
  });
  useEffect(() => {
    if (props.battery === null) return;
    battery.current.add(Date.now(), Math.min(100, props.battery));
    dirty.current = true;
  }, [props.battery]);
  // A redraw a second at most: the plots follow the session, not every advertisement.
  useInterval(() => {
    if (!dirty.current) return;
    dirty.current = false;
    redraw((n) => n + 1);
  }, 1000);

  const rssi = [...signals.current.all].map(([id, s]) => ({ name: names.current.get(id) || formatAddress(id), points: s.points }));
  return (
    <>
      <Card title="Signal (RSSI, dBm)">
        <Plot series={rssi} domain={[-100, -30]} unit="dBm" testID="plot-rssi" empty="Scan to see each Q5's signal over time." />
        <Text style={[common.muted, { marginTop: 4 }]}>From the advertisements while scanning; a connected Q5 stops advertising, and this platform reports no signal of an open link.</Text>
      </Card>
      <Card title="Battery (%)">
        <Plot series={[{ name: "battery", points: battery.current.points }]} domain={[0, 100]} unit="%" testID="plot-battery" empty="Connect to a Q5: its battery level is drawn as it reports it." />
      </Card>
    </>
  );
}
