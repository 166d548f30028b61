import assert from "node:assert/strict";
import { test } from "node:test";
import { AckCheck, crc32, dataWrites, END_FRAME, isControlFrame, parseOtaReply, QUERY_FRAME, startFrame, VERSION_FRAME, WALLPAPER_FRAMES, WALLPAPER_HELD_FRAME } from "../src/lib/ota";

const Q5UP = [0x51, 0x35, 0x55, 0x50];

test("control frames as the sim reads them", () => {
  assert.deepEqual([...startFrame(102_400)], [...Q5UP, 0x01, 0x00, 0x90, 0x01, 0x00]);
  assert.deepEqual([...END_FRAME], [...Q5UP, 0x02]);
  assert.deepEqual([...QUERY_FRAME], [...Q5UP, 0x03]);
  assert.deepEqual([...WALLPAPER_FRAMES.start(107_520)], [...Q5UP, 0x11, 0x00, 0xa4, 0x01, 0x00]);
  assert.deepEqual([...WALLPAPER_FRAMES.query], [...Q5UP, 0x13]);
  assert.deepEqual([...WALLPAPER_FRAMES.end(new TextEncoder().encode("123456789"))], [...Q5UP, 0x12, 0x26, 0x39, 0xf4, 0xcb]);
  assert.deepEqual([...VERSION_FRAME], [...Q5UP, 0x04]);
  assert.deepEqual([...WALLPAPER_HELD_FRAME], [...Q5UP, 0x14]);
  for (const f of [VERSION_FRAME, WALLPAPER_HELD_FRAME, startFrame(1), END_FRAME, QUERY_FRAME, WALLPAPER_FRAMES.start(1), WALLPAPER_FRAMES.query, WALLPAPER_FRAMES.end(new Uint8Array())]) {
    assert.ok(isControlFrame(f));
  }
  for (const f of [Uint8Array.of(...Q5UP, 0x01), Uint8Array.of(...Q5UP, 0x02, 0), Uint8Array.of(...Q5UP, 0x04, 0), Uint8Array.of(...Q5UP, 0x05), Uint8Array.of(...Q5UP, 0x12), Uint8Array.of(1, 2, 3)]) {
    assert.ok(!isControlFrame(f), `${[...f]}`);
  }
});

test("CRC-32 is zlib's", () => {
  assert.equal(crc32(new TextEncoder().encode("123456789")), 0xcbf43926);
  assert.equal(crc32(new Uint8Array()), 0);
});

test("replies: acknowledgements, status and end results", () => {
  const u32 = (n: number) => [n & 255, (n >> 8) & 255, (n >> 16) & 255, n >>> 24];
  const cases: [number[], ReturnType<typeof parseOtaReply>][] = [
    [[0x20, 0x4e, 0, 0], { kind: "ack", count: 20_000 }],
    [[0xff, 0xff, 0xff, 0xff], { kind: "ack", count: 4294967295 }],
    [[...Q5UP, 0x81, ...u32(102_400), ...u32(4000)], { kind: "status", transfer: "firmware", expected: 102_400, received: 4000 }],
    [[...Q5UP, 0x91, ...u32(107_520), ...u32(4000)], { kind: "status", transfer: "wallpaper", expected: 107_520, received: 4000 }],
    [[...Q5UP, 0x92, 3, ...u32(107_520), ...u32(107_520)], { kind: "result", transfer: "wallpaper", outcome: "badChecksum", expected: 107_520, received: 107_520 }],
    [[...Q5UP, 0x82, 0, ...u32(300), ...u32(300)], { kind: "result", transfer: "firmware", outcome: "success", expected: 300, received: 300 }],
    [[...Q5UP, 0x82, 1, ...u32(300), ...u32(189_600)], { kind: "result", transfer: "firmware", outcome: "mismatch", expected: 300, received: 189_600 }],
    [[...Q5UP, 0x82, 2, ...u32(0), ...u32(0)], { kind: "result", transfer: "firmware", outcome: "notStarted", expected: 0, received: 0 }],
    [[...Q5UP, 0x82, 9, ...u32(0), ...u32(0)], { kind: "result", transfer: "firmware", outcome: "unknown", expected: 0, received: 0 }],
    [[...Q5UP, 0x84, 5, ...new TextEncoder().encode("2.4.1")], { kind: "version", text: "2.4.1" }],
    [[...Q5UP, 0x84, 2, 0x31, 0x07], { kind: "version", text: "1?" }],
    [[...Q5UP, 0x84, 6, 0x31], { kind: "other" }],
    [[...Q5UP, 0x94, ...u32(107_520), ...u32(0xcbf43926)], { kind: "held", size: 107_520, crc: 0xcbf43926 }],
    [[1, 2], { kind: "other" }],
    [[...Q5UP, 0x81, 0], { kind: "other" }],
  ];
  for (const [bytes, reply] of cases) assert.deepEqual(parseOtaReply(Uint8Array.from(bytes)), reply, `${bytes}`);
});

test("data writes cover the image from the given offset, and no chunk reads as a control frame", () => {
  const image = Uint8Array.from({ length: 1000 }, (_, i) => (i * 7) & 255);
  // A chunk of firmware that looks exactly like an end frame.
  image.set([...Q5UP, 0x02], 500);
  for (const [size, from] of [[1, 0], [5, 0], [180, 0], [512, 0], [4096, 0], [5, 300], [180, 999]]) {
    const writes = [...dataWrites(image, size, from)];
    assert.ok(writes.every((w) => !isControlFrame(w.data) && w.data.length <= size && w.data.length > 0), `size ${size}`);
    assert.ok(writes.every((w, i) => i === 0 ? w.offset === from : w.offset === writes[i - 1].offset + writes[i - 1].data.length));
    assert.deepEqual(Uint8Array.from(writes.flatMap((w) => [...w.data])), image.subarray(from), `size ${size} from ${from}`);
  }
  assert.equal([...dataWrites(image, 5)].length, 201, "the lookalike went as two writes");
  assert.throws(() => [...dataWrites(image, 0)], RangeError);
});

test("every acknowledgement is checked against the bytes sent", () => {
  const check = new AckCheck();
  check.wrote(200);
  check.wrote(200);
  check.wrote(100);
  assert.equal(check.outstanding, 3);
  assert.equal(check.acknowledge(200), null);
  // A lost notification is forgiven: the next count owed covers it.
  assert.equal(check.acknowledge(500), null);
  assert.equal(check.outstanding, 0);
  assert.equal(check.lastAck, 500);
  // The faults seen before: a counter that never restarted, and one that counts too little.
  for (const wrong of [189_600, 348_300, 450, 100]) {
    const c = new AckCheck();
    c.wrote(200);
    c.wrote(300);
    assert.match(c.acknowledge(wrong) ?? "", /acknowledged .* bytes where 500 had been sent/, `${wrong}`);
  }
  // Resumed from the device's count.
  const resumed = new AckCheck(4000);
  resumed.wrote(20);
  assert.equal(resumed.acknowledge(4020), null);
  assert.match(resumed.acknowledge(4040) ?? "", /4,040 bytes where 4,020/);
});
