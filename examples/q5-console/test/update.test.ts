import assert from "node:assert/strict";
import { test } from "node:test";
import { crc32, isControlFrame, WALLPAPER_FRAMES } from "../src/lib/ota";
import { quitWarning, resumableFrom, Upload, type UpdateLimits } from "../src/lib/update";
import { NOT_WRITTEN, WRITTEN, type WriteOutcome } from "../src/lib/write";

const LIMITS: UpdateLimits = { writesInFlight: 4, ackWindow: 8, replyMs: 200 };
const u32 = (n: number) => [n & 255, (n >>> 8) & 255, (n >>> 16) & 255, n >>> 24];
const Q5UP = [0x51, 0x35, 0x55, 0x50];

/**
 * The simulated Q5's firmware channel as sim/q5 implements it, with the link in front of it: the
 * answer to a write is notified before the write's own completion comes back, as on the bus.
 */
class FakeQ5 {
  expected = 0;
  received: number[] = [];
  linkUp = true;
  /** Longest write the link carries. */
  maxWrite = 512;
  /** Writes until the link drops by itself; Infinity: never. */
  dropAfterWrites = Infinity;
  /** What the platform says when the device refuses a write while the link stands; null: it takes them. */
  refusal: string | null = null;
  /** Stray bytes another client writes before the n-th data write. */
  strayBefore = -1;
  /** A device that knows no protocol: every write is data. */
  raw = false;
  /** A device that takes data and never acknowledges it. */
  silent = false;
  writes = 0;
  /** What the device held when the last update ended. */
  ended: number[] = [];
  update: Upload | null = null;
  /** 0x00: speaks the firmware ops; 0x10: the wallpaper's, whose end carries a CRC-32. */
  ops = 0x00;

  write = async (bytes: Uint8Array): Promise<WriteOutcome> => {
    await Promise.resolve();
    if (this.writes++ >= this.dropAfterWrites) this.linkUp = false;
    if (!this.linkUp || bytes.length > this.maxWrite) return NOT_WRITTEN;
    if (this.refusal !== null) return { ok: false, refused: this.refusal };
    const answer = this.answer(bytes);
    if (answer) this.update?.reply(Uint8Array.from(answer));
    await new Promise((r) => setImmediate(r));
    return WRITTEN;
  };

  private answer(bytes: Uint8Array): number[] | null {
    const status = () => [...Q5UP, 0x81 + this.ops, ...u32(this.expected), ...u32(this.received.length)];
    const number = () => (bytes[5] | (bytes[6] << 8) | (bytes[7] << 16) | (bytes[8] << 24)) >>> 0;
    if (!this.raw && isControlFrame(bytes)) {
      if (bytes[4] === 0x01 + this.ops) {
        this.expected = number();
        this.received = [];
      } else if (bytes[4] === 0x02 + this.ops) {
        const sizeOk = this.received.length === this.expected;
        const sumOk = this.ops === 0 || crc32(Uint8Array.from(this.received)) === number();
        const code = this.expected === 0 ? 2 : !sizeOk ? 1 : !sumOk ? 3 : 0;
        const result = [...Q5UP, 0x82 + this.ops, code, ...u32(this.expected), ...u32(this.received.length)];
        this.expected = 0;
        this.ended = this.received;
        this.received = [];
        return result;
      }
      return status();
    }
    if (this.strayBefore >= 0 && this.received.length >= this.strayBefore) {
      this.received.push(9, 9, 9);
      this.strayBefore = -1;
    }
    this.received.push(...bytes);
    return this.silent ? null : u32(this.received.length);
  }
}

function image(length: number): Uint8Array {
  return Uint8Array.from({ length }, (_, i) => (i * 31 + 7) & 255);
}

async function runUpdate(q5: FakeQ5, bytes: Uint8Array, chunkSize: number, resume = false) {
  const progress: [number, number][] = [];
  const frames = q5.ops === 0 ? undefined : WALLPAPER_FRAMES;
  const update = new Upload(bytes, chunkSize, { write: q5.write, progress: (s, a) => progress.push([s, a]) }, LIMITS, 0, frames);
  q5.update = update;
  const outcome = await update.run(resume);
  return { outcome, progress, acked: update.acked };
}

test("an update the device confirms is done, and the device holds the image byte for byte", async () => {
  for (const [length, chunk] of [[1000, 7], [1000, 512], [5, 20], [4096, 180]]) {
    const q5 = new FakeQ5();
    const bytes = image(length);
    // Somewhere in it, firmware that looks like an end frame.
    if (length > 600) bytes.set([...Q5UP, 0x02], 600);
    const { outcome, progress, acked } = await runUpdate(q5, bytes, chunk);
    assert.deepEqual(outcome, { state: "done" }, `${length}/${chunk}`);
    assert.equal(acked, length);
    assert.deepEqual(q5.ended, [...bytes], `${length}/${chunk}`);
    assert.ok(progress.every(([sent, ack]) => ack <= sent && sent <= length));
  }
});

test("acknowledgements that do not match what was sent end the update as a failure", async () => {
  const q5 = new FakeQ5();
  q5.strayBefore = 300;
  const { outcome } = await runUpdate(q5, image(2000), 20);
  assert.equal(outcome.state, "failed");
  assert.match(outcome.why!, /acknowledged 323 bytes where [\d,]+ had been sent/);
});

test("a chunk the link cannot carry is named, with a smaller size to try", async () => {
  const q5 = new FakeQ5();
  q5.maxWrite = 100;
  const { outcome } = await runUpdate(q5, image(2000), 300);
  assert.equal(outcome.state, "failed");
  assert.match(outcome.why!, /refused a 300-byte chunk while it takes small writes.*Try a chunk size of 244 bytes or fewer/);
  assert.ok(q5.linkUp);
});

test("a write the device refuses while the link stands fails the transfer there and names the ATT code", async () => {
  for (const refuseAfter of [0, 25]) {
    const q5 = new FakeQ5();
    const write = q5.write;
    let n = 0;
    q5.write = (bytes) => {
      if (n++ === refuseAfter) q5.refusal = "Operation failed with ATT error: 0x80";
      return write(bytes);
    };
    const { outcome } = await runUpdate(q5, image(2000), 20);
    assert.equal(outcome.state, "failed", `refused from write ${refuseAfter}: not a lost link`);
    assert.match(outcome.why!, /refused .*ATT error 0x80 \(Operation failed with ATT error: 0x80\)/, `${refuseAfter}`);
    assert.match(outcome.why!, refuseAfter === 0 ? /the start of the update/ : /the write at byte [\d,]+/);
  }
});

test("a link lost mid-update interrupts it, and the update resumes from the device's count", async () => {
  const q5 = new FakeQ5();
  const bytes = image(3000);
  q5.dropAfterWrites = 40;
  const first = await runUpdate(q5, bytes, 20);
  assert.equal(first.outcome.state, "interrupted");
  assert.match(first.outcome.why!, /a write to ota failed at byte/);
  const held = q5.received.length;
  assert.ok(held > 0 && held < 3000 && first.acked <= held);

  q5.linkUp = true;
  q5.dropAfterWrites = Infinity;
  const second = await runUpdate(q5, bytes, 20, true);
  assert.deepEqual(second.outcome, { state: "done" });
  assert.equal(second.progress[0][1], held, "counted from where the device stood");
  assert.deepEqual(q5.ended, [...bytes], "nothing twice, nothing missing");
});

test("a status from someone else's query while the update starts is not taken for the start's", async () => {
  const q5 = new FakeQ5();
  const write = q5.write;
  let first = true;
  q5.write = async (bytes) => {
    if (first) {
      first = false;
      // The console's link check, answered just before the start.
      q5.update?.reply(Uint8Array.from([...Q5UP, 0x81, ...u32(0), ...u32(0)]));
    }
    return write(bytes);
  };
  assert.deepEqual((await runUpdate(q5, image(500), 20)).outcome, { state: "done" });
});

test("a resume the device knows nothing of says to start again", async () => {
  const q5 = new FakeQ5();
  const { outcome } = await runUpdate(q5, image(500), 20, true);
  assert.equal(outcome.state, "failed");
  assert.match(outcome.why!, /no longer holds this update/);
});

test("a device without the protocol, and one that goes quiet, are not taken for success", async () => {
  const raw = new FakeQ5();
  raw.raw = true;
  const rawOutcome = (await runUpdate(raw, image(500), 20)).outcome;
  assert.equal(rawOutcome.state, "failed");
  assert.match(rawOutcome.why!, /did not answer the start/);

  const silent = new FakeQ5();
  silent.silent = true;
  const silentOutcome = (await runUpdate(silent, image(500), 20)).outcome;
  assert.equal(silentOutcome.state, "interrupted");
  assert.match(silentOutcome.why!, /stopped acknowledging at 0 bytes/);
});

test("cancel stops before the next write", async () => {
  const q5 = new FakeQ5();
  const update = new Upload(image(5000), 20, { write: q5.write, progress: () => update.cancel() }, LIMITS);
  q5.update = update;
  assert.deepEqual(await update.run(false), { state: "cancelled" });
  assert.ok(q5.received.length <= 20);
});

test("a wallpaper goes with its own ops, its end checksum is the device's to verify, and it resumes", async () => {
  const q5 = new FakeQ5();
  q5.ops = 0x10;
  const picture = image(4000);
  q5.dropAfterWrites = 30;
  const first = await runUpdate(q5, picture, 64);
  assert.equal(first.outcome.state, "interrupted");
  q5.linkUp = true;
  q5.dropAfterWrites = Infinity;
  // The firmware's status from the link check in between is no answer to the wallpaper's query.
  q5.update = null;
  const second = await runUpdate(q5, picture, 64, true);
  assert.deepEqual(second.outcome, { state: "done" });
  assert.deepEqual(q5.ended, [...picture]);
});

test("a wallpaper whose bytes the device got wrong fails on the checksum", async () => {
  const q5 = new FakeQ5();
  q5.ops = 0x10;
  // The stray bytes replace as many of the picture's, so the size still matches.
  const picture = image(2000);
  const write = q5.write;
  let n = 0;
  q5.write = (bytes) => write(++n === 5 && !isControlFrame(bytes) ? Uint8Array.from(bytes, (b) => b ^ 1) : bytes);
  const { outcome } = await runUpdate(q5, picture, 100);
  assert.equal(outcome.state, "failed");
  assert.match(outcome.why!, /checksum that does not match/);
});

test("a firmware status does not answer a wallpaper's start", async () => {
  const q5 = new FakeQ5();
  q5.ops = 0x10;
  const write = q5.write;
  let first = true;
  q5.write = async (bytes) => {
    if (first) {
      first = false;
      q5.update?.reply(Uint8Array.from([...Q5UP, 0x81, ...u32(2000), ...u32(0)]));
    }
    return write(bytes);
  };
  assert.deepEqual((await runUpdate(q5, image(2000), 100)).outcome, { state: "done" });
});

test("the close question says what is running and what quitting does to it", () => {
  const firmware = quitWarning("firmware", "q5-2.1.bin", 51_200, 102_400);
  assert.match(firmware, /firmware update with q5-2\.1\.bin is running \(50\.0 KiB of 100\.0 KiB acknowledged\)/);
  assert.match(firmware, /leaves the device with part of the new firmware.*resume/);
  assert.match(quitWarning("wallpaper", "sunset.png", 0, 107_520), /sunset\.png is being sent.*keeps its old wallpaper/);
});

test("a partial update the device holds is offered for resuming only for a file of its size", () => {
  const status = (expected: number, received: number) => ({ kind: "status", transfer: "firmware", expected, received }) as const;
  const cases: [Parameters<typeof resumableFrom>[0], number, number | null][] = [
    [status(204_800, 17_400), 204_800, 17_400],
    [status(204_800, 17_400), 204_801, null],
    [status(204_800, 0), 204_800, null],
    [status(204_800, 204_800), 204_800, null],
    [status(0, 0), 204_800, null],
    [{ kind: "status", transfer: "wallpaper", expected: 204_800, received: 17_400 }, 204_800, null],
    [{ kind: "ack", count: 17_400 }, 204_800, null],
  ];
  for (const [reply, size, from] of cases) assert.equal(resumableFrom(reply, size), from, JSON.stringify([reply, size]));
});
