import assert from "node:assert/strict";
import { test } from "node:test";
import { bytesToBase64 } from "../src/lib/bytes";
import { Connection, type ConnectionPorts } from "../src/lib/connection";
import { DEFAULT_SILENCE_MS } from "../src/lib/link";
import { QUERY_FRAME } from "../src/lib/ota";
import { NOT_WRITTEN, WRITTEN } from "../src/lib/write";

const Q5 = { id: "C47C8D6A3A7C", name: "Q5" };
// The firmware status a link check gets back: no update open.
const NO_UPDATE = Uint8Array.from([0x51, 0x35, 0x55, 0x50, 0x81, 0, 0, 0, 0, 0, 0, 0, 0]);

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: Error) => void;
  const promise = new Promise<T>((yes, no) => ((resolve = yes), (reject = no)));
  return { promise, resolve, reject };
}

/** Lets every settled promise's handlers run. */
const settle = () => new Promise<void>((resolve) => setImmediate(resolve));

/** The module, a clock moved by hand, and a record of what the console would show and log. */
function fixture(options: { autoReconnect?: boolean } = {}) {
  let now = 1_000_000;
  let timers: { at: number; fn: () => void }[] = [];
  const connects: ReturnType<typeof deferred<boolean>>[] = [];
  const writes: string[] = [];
  const seen = {
    log: [] as string[],
    notes: [] as { level: string; text: string }[],
    disconnects: [] as string[],
    linked: [] as string[],
    disconnected: 0,
    remembered: [] as string[],
  };
  let takesWrites = true;
  let refusal: string | null = null;
  const ports: ConnectionPorts = {
    module: {
      connect: () => {
        const d = deferred<boolean>();
        connects.push(d);
        return d.promise;
      },
      disconnect: async (what) => {
        seen.disconnects.push(what);
      },
      writeOta: async (_what, base64) => {
        writes.push(base64);
        return refusal !== null ? { ok: false, refused: refusal } : takesWrites ? WRITTEN : NOT_WRITTEN;
      },
    },
    clock: {
      now: () => now,
      after: (ms, fn) => {
        const timer = { at: now + ms, fn };
        timers.push(timer);
        return () => (timers = timers.filter((t) => t !== timer));
      },
    },
    autoReconnect: () => options.autoReconnect ?? true,
    log: (device, note) => seen.log.push(`${device}: ${note}`),
    notify: (level, text) => seen.notes.push({ level, text }),
    linked: (id) => seen.linked.push(id),
    disconnected: () => seen.disconnected++,
    remember: (device) => seen.remembered.push(device.id),
    changed: () => {},
  };
  const connection = new Connection(ports);
  return {
    connection,
    connects,
    writes,
    seen,
    takesWrites: (yes: boolean) => (takesWrites = yes),
    refuses: (message: string | null) => (refusal = message),
    /** Moves the clock, firing what falls due, in order. */
    advance: async (ms: number) => {
      const end = now + ms;
      for (;;) {
        await settle();
        const due = timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at)[0];
        if (!due) break;
        timers = timers.filter((t) => t !== due);
        now = Math.max(now, due.at);
        due.fn();
      }
      now = end;
      await settle();
    },
    lastLog: () => seen.log[seen.log.length - 1],
  };
}

/** Connects to the Q5, which answers the connect-time link check. */
async function connected(f: ReturnType<typeof fixture>) {
  void f.connection.connect(Q5);
  f.connects.at(-1)!.resolve(true);
  await settle();
  assert.equal(f.connection.notified("ota", NO_UPDATE), true, "the check's answer is not traffic");
  await settle();
}

test("a connect: connected, checked once, remembered; the check's answer is no traffic", async () => {
  const f = fixture();
  void f.connection.connect(Q5);
  assert.equal(f.connection.link.state, "connecting");
  f.connects[0].resolve(true);
  await settle();
  assert.equal(f.connection.link.state, "connected");
  assert.deepEqual(f.writes, [bytesToBase64(QUERY_FRAME)]);
  assert.equal(f.connection.notified("ota", NO_UPDATE), true);
  await settle();
  assert.deepEqual(f.seen.log, ["Q5: connected", "Q5: link check: the device takes a status query on ota (its answer: update status: none open)"]);
  assert.deepEqual(f.seen.linked, [Q5.id]);
  assert.deepEqual(f.seen.remembered, [Q5.id]);
  assert.deepEqual(f.seen.notes, [{ level: "info", text: "Connected to Q5." }]);
  assert.equal(f.connection.notified("ota", NO_UPDATE), false, "no check owed: the same reply is traffic");
});

test("the battery counts only while the link is open", async () => {
  const f = fixture();
  f.connection.notified("battery", Uint8Array.of(40));
  assert.equal(f.connection.battery, null);
  await connected(f);
  f.connection.notified("battery", Uint8Array.of(41));
  assert.equal(f.connection.battery, 41);
  f.connection.lost("a write to ota failed");
  assert.equal(f.connection.battery, null);
  f.connection.notified("battery", Uint8Array.of(42));
  assert.equal(f.connection.battery, null);
});

test("a lost link reconnects by itself, backing off after a failed attempt", async () => {
  const f = fixture();
  await connected(f);
  f.connection.lost("a write to ota failed");
  assert.equal(f.connection.link.state, "lost");
  assert.deepEqual(f.seen.disconnects, ["Releasing the lost link"]);
  assert.equal(f.connection.link.reconnectAt, 1_000_000 + 1000);
  assert.match(f.seen.notes.at(-1)!.text, /^Connection to Q5 lost: a write to ota failed\. Reconnecting by itself\.$/);

  await f.advance(1000);
  assert.equal(f.connection.link.state, "connecting");
  f.connects[1].reject(new Error("Connecting to Q5 failed: out of range."));
  await settle();
  assert.equal(f.lastLog(), "Q5: reconnect attempt 1 failed: Connecting to Q5 failed: out of range.");
  assert.equal(f.connection.link.state, "lost");
  assert.equal(f.connection.link.attempt, 2);

  await f.advance(1999);
  assert.equal(f.connects.length, 2, "the second attempt waits 2 s");
  await f.advance(1);
  f.connects[2].resolve(true);
  await settle();
  assert.equal(f.connection.link.state, "connected");
  assert.equal(f.seen.log.find((l) => l.includes("by itself")), "Q5: reconnected by itself (attempt 2)");
  // The release's own state event, however late, is no news about the new link.
  f.connection.connectionState({ connected: false, name: "" });
  assert.equal(f.connection.link.state, "connected");
});

test("without reconnecting by itself a lost link waits; Reconnect says reconnected", async () => {
  const f = fixture({ autoReconnect: false });
  await connected(f);
  f.connection.lost("the device went quiet and did not take a write");
  assert.match(f.seen.notes.at(-1)!.text, /Press Reconnect when it is back\.$/);
  await f.advance(60_000);
  assert.equal(f.connects.length, 1);
  void f.connection.connect(Q5);
  f.connects[1].resolve(true);
  await settle();
  assert.ok(f.seen.log.includes("Q5: reconnected"));
});

test("stopping the reconnects keeps the link lost and tries no more", async () => {
  const f = fixture();
  await connected(f);
  f.connection.lost("a write to rxtx failed");
  f.connection.stopReconnecting();
  assert.equal(f.connection.link.state, "lost");
  assert.equal(f.connection.link.reconnectAt, null);
  await f.advance(60_000);
  assert.equal(f.connects.length, 1);
});

test("a failed write: the link stands while the device takes a check, else it is lost", async () => {
  const f = fixture();
  await connected(f);
  const refused = f.connection.writeFailed("rxtx");
  await settle();
  f.connection.notified("ota", NO_UPDATE);
  await refused;
  assert.equal(f.connection.link.state, "connected");
  assert.equal(f.lastLog(), "Q5: link check after a failed write to rxtx: the device took a status query (its answer: update status: none open): the link stands");
  assert.match(f.seen.notes.at(-1)!.text, /refused the write to rxtx, though the link stands/);

  f.takesWrites(false);
  const lost = f.connection.writeFailed("rxtx");
  await f.advance(0);
  await lost;
  assert.equal(f.connection.link.state, "lost");
  assert.equal(f.connection.link.reason, "a write to rxtx failed");
});

test("a quiet device is checked after its quiet, and lost when it takes no write", async () => {
  const f = fixture();
  await connected(f);
  f.connection.tick();
  assert.equal(f.writes.length, 1, "not quiet long enough yet");
  await f.advance(DEFAULT_SILENCE_MS + 1);
  f.connection.tick();
  assert.equal(f.writes.length, 2);
  f.connection.notified("ota", NO_UPDATE);
  await settle();
  assert.equal(f.lastLog(), "Q5: link check after 6 s of quiet: the device took a status query (its answer: update status: none open); checked again after 12 s of quiet");

  await f.advance(2 * DEFAULT_SILENCE_MS + 1);
  f.takesWrites(false);
  f.connection.tick();
  await f.advance(0);
  assert.equal(f.lastLog(), "Q5: connection lost: the device went quiet and did not take a write");
  assert.ok(f.seen.log.includes("Q5: link check after 12 s of quiet: the device did not take a status query"));
});

test("a device that takes no checks is connected and judged by failed writes alone", async () => {
  const f = fixture();
  f.takesWrites(false);
  void f.connection.connect(Q5);
  f.connects[0].resolve(true);
  await f.advance(0);
  assert.equal(f.lastLog(), "Q5: link check: the device takes no status query on ota, so only failed writes and the platform's word tell a lost link");
  await f.advance(10 * DEFAULT_SILENCE_MS);
  f.connection.tick();
  assert.equal(f.writes.length, 1);
  await f.connection.writeFailed("rxtx");
  assert.equal(f.connection.link.state, "lost");
});

test("a cancelled connect says so, and the link it opens late is closed", async () => {
  const f = fixture();
  void f.connection.connect(Q5);
  f.connection.cancelConnect();
  assert.equal(f.connection.link.state, "disconnected");
  assert.deepEqual(f.seen.notes, [{ level: "info", text: "Connecting to Q5 cancelled." }]);
  f.connects[0].resolve(true);
  await settle();
  assert.equal(f.lastLog(), "Q5: connect cancelled (the link it opened is closed)");
  assert.deepEqual(f.seen.disconnects, ["Stopping the connect", "Closing the cancelled link"]);
  // Both releases' state events pass unread, also during the next connect; a later one is news again.
  const next = f.connection.connect(Q5);
  f.connection.connectionState({ connected: false, name: "" });
  f.connection.connectionState({ connected: false, name: "" });
  f.connects[1].resolve(false);
  await next;
  assert.equal(f.lastLog(), "Q5: could not connect", "not taken for a link without its command channel");
  f.connection.connectionState({ connected: true, name: "Q5" });
  assert.deepEqual(f.seen.disconnects.at(-1), "Closing a link that came too late");
  assert.equal(f.connection.link.state, "disconnected");
});

test("what the connect ends in", async () => {
  const cases: { name: string; reported: { connected: boolean; name: string } | null; result: boolean | Error; state: string; log: string; note: RegExp }[] = [
    { name: "no command channel", reported: { connected: false, name: "Other" }, result: false, state: "noCommandChannel", log: "Other: connected, but it has no command channel (0x1F1F)", note: /^Other has no command channel/ },
    { name: "not found", reported: null, result: false, state: "disconnected", log: "Q5: could not connect", note: /^Could not connect to Q5: the device was not found/ },
    { name: "a failure", reported: null, result: new Error("Connecting to Q5 timed out."), state: "disconnected", log: "Q5: could not connect: Connecting to Q5 timed out.", note: /^Connecting to Q5 timed out\. Disconnect and try again\.$/ },
    { name: "the name the device reports", reported: { connected: true, name: "Q5 kitchen" }, result: true, state: "connected", log: "Q5 kitchen: connected", note: /^Connected to Q5 kitchen\.$/ },
  ];
  for (const c of cases) {
    const f = fixture();
    const done = f.connection.connect({ id: Q5.id, name: c.reported ? "" : Q5.name });
    if (c.reported) f.connection.connectionState(c.reported);
    if (c.result instanceof Error) f.connects[0].reject(c.result);
    else f.connects[0].resolve(c.result);
    await done;
    assert.equal(f.connection.link.state, c.state, c.name);
    assert.ok(f.seen.log.includes(c.log), `${c.name}: ${f.seen.log.join(" | ")}`);
    assert.match(f.seen.notes.at(-1)!.text, c.note, c.name);
  }
});

test("a disconnect: the link closes, its state event passes, a later close by the device is logged", async () => {
  const f = fixture();
  await connected(f);
  await f.connection.disconnect();
  assert.equal(f.connection.link.state, "disconnected");
  assert.equal(f.seen.disconnected, 1);
  assert.deepEqual(f.seen.notes.at(-1), { level: "info", text: "Disconnected from Q5." });
  f.connection.connectionState({ connected: false, name: "" });
  assert.equal(f.lastLog(), "Q5: disconnected");

  await connected(f);
  f.connection.connectionState({ connected: false, name: "" });
  assert.equal(f.connection.link.state, "disconnected");
  assert.equal(f.lastLog(), "Q5: the link was closed");
});

test("the module's word that the link dropped loses it at once and reconnects by itself; another device's word does not", async () => {
  const f = fixture();
  await connected(f);
  f.connection.linkDropped("C47C8D6A3A99");
  assert.equal(f.connection.link.state, "connected");
  f.connection.linkDropped(Q5.id);
  assert.equal(f.connection.link.state, "lost");
  assert.equal(f.connection.link.reason, "the platform reported the link dropped");
  assert.deepEqual(f.seen.disconnects, ["Releasing the lost link"]);
  await f.advance(1000);
  f.connects.at(-1)!.resolve(true);
  await settle();
  assert.equal(f.connection.link.state, "connected");
  assert.ok(f.seen.log.includes("Q5: reconnected by itself (attempt 1)"));
});

test("without the module's word, a quiet device is checked for good at a slow rhythm, and its lost link is seen", async () => {
  const f = fixture();
  await connected(f);
  // The console's own half-second tick, a little faster; every check answered.
  for (let t = 0; t < 200_000; t += 250) {
    await f.advance(250);
    const before = f.writes.length;
    f.connection.tick();
    if (f.writes.length > before) f.connection.notified("ota", NO_UPDATE);
  }
  await settle();
  const quiet = f.seen.log.filter((l) => l.includes("of quiet: the device took")).map((l) => Number(/after (\d+) s/.exec(l)![1]));
  assert.deepEqual(quiet.slice(0, 7), [6, 12, 24, 30, 30, 30, 30]);
  assert.match(f.lastLog(), /checked again after 30 s of quiet$/);
  f.takesWrites(false);
  await f.advance(30_001);
  f.connection.tick();
  await f.advance(0);
  assert.equal(f.connection.link.state, "lost");
});

test("a write the device refuses while the link stands is an error of that write, named with its ATT code", async () => {
  const f = fixture();
  await connected(f);
  f.refuses("Operation failed with ATT error: 0x80");
  await f.connection.writeFailed("rxtx", "Operation failed with ATT error: 0x80");
  assert.equal(f.connection.link.state, "connected");
  assert.match(f.seen.notes.at(-1)!.text, /^The device refused the write to rxtx: ATT error 0x80 \(Operation failed with ATT error: 0x80\)\. The link stands/);
  // A quiet device whose checks are refused is there all the same.
  await f.advance(DEFAULT_SILENCE_MS + 1);
  f.connection.tick();
  await f.advance(0);
  assert.equal(f.connection.link.state, "connected");
  assert.match(f.lastLog(), /refused a status query \(ATT error 0x80/);
});
