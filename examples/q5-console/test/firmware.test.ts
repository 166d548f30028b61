import assert from "node:assert/strict";
import { test } from "node:test";
import { chunkCount, chunks, formatSpeed, parseAck, parseChunkSize, transferStats } from "../src/lib/firmware";

test("chunks cover the image exactly once, in order, the last one shorter", () => {
  const image = Uint8Array.from({ length: 1000 }, (_, i) => i & 255);
  for (const size of [1, 7, 180, 500, 512, 1000, 4096]) {
    const parts = [...chunks(image, size)];
    assert.equal(parts.length, chunkCount(image.length, size), `size ${size}`);
    assert.ok(parts.every((p, i) => p.offset === i * size && p.data.length <= size && p.data.length > 0), `size ${size}`);
    assert.deepEqual(Uint8Array.from(parts.flatMap((p) => [...p.data])), image, `size ${size}`);
  }
  assert.deepEqual([...chunks(new Uint8Array(0), 180)], []);
  assert.throws(() => [...chunks(image, 0)], RangeError);
});

test("chunk sizes typed by the user", () => {
  for (const [text, size] of [["1", 1], [" 180 ", 180], ["512", 512]] as const) assert.equal(parseChunkSize(text), size);
  for (const text of ["0", "513", "-5", "12.5", "", "abc", "1e2"]) assert.throws(() => parseChunkSize(text), /chunk size/, text);
});

test("progress, speed and time left", () => {
  assert.deepEqual(transferStats(0, 1000, 0), { percent: 0, bytesPerSecond: 0, secondsLeft: null });
  assert.deepEqual(transferStats(250, 1000, 500), { percent: 25, bytesPerSecond: 500, secondsLeft: 1.5 });
  assert.equal(transferStats(1000, 1000, 2000).secondsLeft, 0);
  assert.equal(transferStats(0, 0, 0).percent, 100, "an empty image is complete");
  assert.equal(formatSpeed(2560), "2.5 KiB/s");
});

test("acknowledgements: a little-endian count of one to four bytes", () => {
  assert.equal(parseAck(Uint8Array.of(0x10)), 16);
  assert.equal(parseAck(Uint8Array.of(0x00, 0x10)), 4096);
  assert.equal(parseAck(Uint8Array.of(0xff, 0xff, 0xff, 0xff)), 4294967295);
  assert.equal(parseAck(new Uint8Array(0)), null);
  assert.equal(parseAck(new Uint8Array(5)), null);
});
