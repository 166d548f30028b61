import assert from "node:assert/strict";
import { test } from "node:test";
import { base64ToBytes, bytesToBase64, bytesToHex, hexDump, hexToBytes, parsePayload } from "../src/lib/bytes";

const allBytes = Uint8Array.from({ length: 256 }, (_, i) => i);

test("Base64 matches the standard encoding for every length remainder and every byte value", () => {
  for (const length of [0, 1, 2, 3, 4, 5, 255, 256, 10_000]) {
    const bytes = Uint8Array.from({ length }, (_, i) => (i * 7 + 3) & 255);
    const expected = Buffer.from(bytes).toString("base64");
    assert.equal(bytesToBase64(bytes), expected, `length ${length}`);
    assert.deepEqual(base64ToBytes(expected), bytes, `length ${length}`);
  }
  assert.deepEqual(base64ToBytes(bytesToBase64(allBytes)), allBytes);
});

test("Base64 decoding refuses what the modules would refuse, with a reason", () => {
  const cases: [string, RegExp][] = [
    ["AQI", /divisible by 4/],
    ["AQ=I", /"=" at position 3/],
    ["A===", /"=" at position 2/],
    ["AQ I", /" " at position 3/],
    ["AQ-_", /"-" at position 3/],
    ["AQé=", /"é"/],
  ];
  for (const [text, reason] of cases) assert.throws(() => base64ToBytes(text), reason, text);
  assert.deepEqual(base64ToBytes("  AQI=\n"), Uint8Array.of(1, 2), "surrounding white space is trimmed");
});

test("hex text accepts the usual separators and prefixes", () => {
  const expected = Uint8Array.of(0x01, 0xab, 0xff);
  for (const text of ["01abff", "01 AB ff", "0x01,0xAB,0xFF", "01:ab:ff", "01-AB-FF", " 01\tab\nff "]) {
    assert.deepEqual(hexToBytes(text), expected, text);
  }
  assert.throws(() => hexToBytes("012"), /even number of digits \(it has 3\)/);
  assert.throws(() => hexToBytes("01 zz"), /"z" is not a hexadecimal digit/);
  assert.equal(bytesToHex(expected), "01 AB FF");
  assert.equal(bytesToHex(expected, ""), "01ABFF");
});

test("typed payloads: empty input and the format's own errors", () => {
  assert.throws(() => parsePayload("   ", "hex"), /Type some data/);
  assert.deepEqual(parsePayload("AQI=", "base64"), Uint8Array.of(1, 2));
  assert.throws(() => parsePayload("AQI=", "hex"), /not a hexadecimal digit/);
});

test("hex dump: offsets, padding of a short last row, printable ASCII only, and a limit", () => {
  const lines = hexDump(Uint8Array.from([...Buffer.from("FNT1 sample!"), 0, 0x7f, 0x80, 0x41, 0x42, 0x43, 0x44, 0x45]));
  assert.deepEqual(lines, [
    "000000  46 4E 54 31 20 73 61 6D 70 6C 65 21 00 7F 80 41  FNT1 sample!...A",
    "000010  42 43 44 45                                      BCDE",
  ]);
  assert.equal(hexDump(allBytes, 40).length, 3);
  assert.ok(hexDump(allBytes, 40)[2].startsWith("000020  20 21 22 23 24 25 26 27  "));
});
