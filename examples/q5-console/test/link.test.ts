import assert from "node:assert/strict";
import { test } from "node:test";
import { DEFAULT_SILENCE_MS, LinkWatch, MIN_SILENCE_MS, reconnectDelayMs, SLOWEST_CHECK_MS } from "../src/lib/link";

test("a device with a rhythm is checked after three of its gaps of quiet", () => {
  const watch = new LinkWatch(0);
  for (let t = 1000; t <= 6000; t += 1000) watch.heard(t);
  assert.equal(watch.silenceLimit(), MIN_SILENCE_MS);
  assert.ok(!watch.needsProbe(8900));
  assert.ok(watch.needsProbe(9100));
  watch.probeSent();
  assert.ok(!watch.needsProbe(9200), "one probe at a time");
  watch.probeAnswered(false, 9300);
  assert.equal(watch.verdict, "lost");
  assert.match(watch.reason, /quiet/);
  assert.ok(!watch.needsProbe(20_000), "a lost link is not probed");
});

test("a quiet device that takes the probe is fine, and no rhythm is expected of it any more", () => {
  const watch = new LinkWatch(0);
  for (let t = 1000; t <= 5000; t += 1000) watch.heard(t);
  watch.probeSent();
  watch.probeAnswered(true, 8500);
  assert.equal(watch.verdict, "ok");
  assert.equal(watch.silenceLimit(), 2 * DEFAULT_SILENCE_MS, "checked again later each time it answers");
  assert.ok(!watch.needsProbe(8500 + 2 * DEFAULT_SILENCE_MS - 1));
  assert.ok(watch.needsProbe(8500 + 2 * DEFAULT_SILENCE_MS + 1));
});

test("a device quiet on purpose is checked less and less, down to a slow rhythm that never stops", () => {
  const watch = new LinkWatch(0);
  let now = 0;
  const waits: number[] = [];
  while (waits.length < 10) {
    let next = now + 1;
    while (!watch.needsProbe(next) && next < now + 1_000_000) next += 100;
    if (!watch.needsProbe(next)) break;
    waits.push(Math.round((next - now) / 1000));
    watch.probeSent();
    watch.probeAnswered(true, next);
    now = next;
  }
  assert.deepEqual(waits, [6, 12, 24, 30, 30, 30, 30, 30, 30, 30]);
  assert.equal(SLOWEST_CHECK_MS, 30_000);
  watch.heard(now + 5000);
  assert.ok(watch.needsProbe(now + 5000 + DEFAULT_SILENCE_MS + 1), "heard again: checked as at first");
});

test("the quiet limit stays between its bounds whatever the rhythm", () => {
  for (const [gap, limit] of [[10, MIN_SILENCE_MS], [1500, 4500], [60_000, DEFAULT_SILENCE_MS]]) {
    const watch = new LinkWatch(0);
    for (let i = 1; i <= 5; i++) watch.heard(i * gap);
    assert.equal(watch.silenceLimit(), limit, `gap ${gap}`);
  }
});

test("a device that takes no probe writes is never judged by its quiet", () => {
  const watch = new LinkWatch(0);
  watch.noProbes();
  assert.ok(!watch.needsProbe(10 * DEFAULT_SILENCE_MS));
  assert.equal(watch.verdict, "ok");
});

test("a failed write loses the link at once, and the first reason stays", () => {
  const watch = new LinkWatch(0);
  watch.writeFailed("rxtx");
  watch.writeFailed("ota");
  assert.equal(watch.verdict, "lost");
  assert.equal(watch.reason, "a write to rxtx failed");
});

test("reconnect attempts back off to half a minute", () => {
  assert.deepEqual([1, 2, 3, 4, 5, 6, 7, 20].map(reconnectDelayMs), [1000, 2000, 4000, 8000, 16_000, 30_000, 30_000, 30_000]);
});
