import assert from "node:assert/strict";
import { test } from "node:test";
import { chunkCount, formatSpeed, parseChunkSize, RecentRate } from "../src/lib/firmware";

test("chunk sizes typed by the user", () => {
  for (const [text, size] of [["1", 1], [" 180 ", 180], ["512", 512]] as const) assert.equal(parseChunkSize(text), size);
  for (const text of ["0", "513", "-5", "12.5", "", "abc", "1e2"]) assert.throws(() => parseChunkSize(text), /chunk size/, text);
  assert.equal(chunkCount(102_400, 20), 5120);
  assert.equal(formatSpeed(2560), "2.5 KiB/s");
});

test("time left follows the recent speed, not the average since the start", () => {
  // 10 s at 10 kB/s, then the transfer halves its speed: 50 kB of 200 kB are left.
  const rate = new RecentRate(3000);
  let sent = 0;
  for (let t = 0; t <= 10_000; t += 100) rate.add(t, (sent = t * 10));
  for (let t = 10_100; t <= 20_000; t += 100) rate.add(t, (sent += 500));
  assert.equal(sent, 150_000);
  assert.ok(Math.abs(rate.bytesPerSecond() - 5000) < 1, `${rate.bytesPerSecond()}`);
  // The average since the start (7500 B/s) would say 6.7 s; the recent speed says 10 s.
  assert.ok(Math.abs(rate.secondsLeft(200_000)! - 10) < 0.05, `${rate.secondsLeft(200_000)}`);
  assert.equal(new RecentRate().secondsLeft(100), null, "no speed before two samples");
});

test("time the page stood still (a question up) is not transfer time", () => {
  const rate = new RecentRate(3000);
  for (let t = 0; t <= 2000; t += 100) rate.add(t, t * 10);
  rate.stopped(2050);
  // 60 s later the page goes on; 1,000 bytes were acknowledged meanwhile.
  rate.add(62_050, 21_000);
  assert.ok(Math.abs(rate.bytesPerSecond() - 10_000) < 600, `${rate.bytesPerSecond()}`);
  rate.add(62_150, 22_000);
  assert.ok(rate.secondsLeft(100_000)! < 10, `${rate.secondsLeft(100_000)}`);
});
