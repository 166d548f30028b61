// The .fnt1 fonts shipped in the application's Fonts folder, and the pixel font the device's
// screen is previewed with.
import { useEffect, useState } from "react";
import { ScrollView, Text, TextInput, View } from "react-native";
import { base64ToBytes, hexDump } from "../lib/bytes";
import { formatBytes } from "../lib/firmware";
import { call, TIME_LIMIT } from "../native";
import { useNotify } from "./messages";
import { colors, common, MONO_FONT, PIXEL_FONT_SIZE, pixelText } from "./theme";
import { Button, Card } from "./widgets";

/** The sample font the console ships (Fonts/q5_sample.fnt1). */
export const SAMPLE_FONT = "q5_sample";
/** Latin, digits and CJK, in the pixel font at whole multiples of its size. */
export const PIXEL_SAMPLE = "Q5 0123456789 你好世界 ABCabc";
const PIXEL_SCALES = [1, 2, 3] as const;
/** The hex view shows the start of bigger files. */
const DUMP_LIMIT = 4096;

export function FontPanel() {
  const notify = useNotify();
  const [name, setName] = useState(SAMPLE_FONT);
  const [font, setFont] = useState<{ name: string; bytes: Uint8Array } | null>(null);
  const [reading, setReading] = useState(false);

  const read = async (fontName: string) => {
    setReading(true);
    try {
      const base64 = await call("QuorloPlatform", `Reading the font ${fontName}`, TIME_LIMIT.quick, (p) => p.readBundledFont(fontName));
      if (base64 === null) {
        setFont(null);
        notify("error", `There is no font "${fontName}.fnt1" in the application's Fonts folder (or it cannot be read).`);
        return;
      }
      setFont({ name: fontName, bytes: base64ToBytes(base64) });
    } catch (error) {
      notify("error", (error as Error).message);
    } finally {
      setReading(false);
    }
  };

  useEffect(() => {
    void read(SAMPLE_FONT);
  }, []);

  const submit = () => {
    const n = name.trim();
    if (n === "") return notify("error", "Type the name of a .fnt1 font, without the extension.");
    void read(n);
  };

  return (
    <ScrollView style={{ flex: 1 }}>
      <Card title="Bundled fonts (.fnt1)">
        <View style={[common.row, { marginBottom: 8 }]}>
          <TextInput
            testID="font-name"
            style={[common.input, { width: 220, marginRight: 8, fontFamily: MONO_FONT }]}
            value={name}
            onChangeText={setName}
            onSubmitEditing={submit}
          />
          <Text style={[common.muted, { marginRight: 12 }]}>.fnt1</Text>
          <Button testID="read-font" label="Read" kind="primary" disabled={reading} onPress={submit} />
        </View>
        {font ? (
          <View>
            <Text testID="font-size" style={[common.text, { marginBottom: 6 }]}>
              {`Fonts/${font.name}.fnt1 · ${formatBytes(font.bytes.length)} (${font.bytes.length} bytes)`}
              {font.bytes.length > DUMP_LIMIT ? ` · first ${DUMP_LIMIT} bytes shown` : ""}
            </Text>
            <View testID="font-hex" style={{ backgroundColor: colors.subtle, borderRadius: 6, padding: 8 }}>
              {hexDump(font.bytes, DUMP_LIMIT).map((line, i) => (
                <Text key={i} style={[common.mono, { whiteSpace: "pre" }]} selectable>
                  {line}
                </Text>
              ))}
              {font.bytes.length === 0 && <Text style={common.muted}>The file is empty.</Text>}
            </View>
          </View>
        ) : (
          <Text style={common.muted}>{reading ? "Reading…" : "No font read."}</Text>
        )}
      </Card>
      <Card title="Pixel font">
        <Text style={[common.muted, { marginBottom: 8 }]}>
          The device's screen is previewed in the installed pixel font Fusion Pixel 12px Proportional (monospace where it is missing), at 12 px and whole multiples, unsmoothed.
        </Text>
        {PIXEL_SCALES.map((scale) => (
          <View key={scale} style={{ flexDirection: "row", alignItems: "center", marginBottom: 4 }}>
            <Text style={[common.muted, { width: 48 }]}>{`${PIXEL_FONT_SIZE * scale} px`}</Text>
            <Text testID={`pixel-font-${PIXEL_FONT_SIZE * scale}`} style={{ ...pixelText(scale), color: colors.text, backgroundColor: colors.card }}>
              {PIXEL_SAMPLE}
            </Text>
          </View>
        ))}
      </Card>
    </ScrollView>
  );
}
