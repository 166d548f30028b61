import assert from "node:assert/strict";
import { test } from "node:test";
import { CommandHistory } from "../src/lib/history";
import { ChannelLog, logCsv, logFile, logJson, logText } from "../src/lib/logbuffer";
import { ScanList } from "../src/lib/scanlist";

test("scan rows keep their places while signals change; a sort is made only when asked", () => {
  const list = new ScanList();
  const ids = (l = list, f = "") => l.rows(f).map((d) => d.id);
  list.update({ id: "B", name: "QL_Q5-NOCMD", rssi: -80 }, 0);
  list.update({ id: "A", name: "QL-Q5 Pro", rssi: -60 }, 1);
  list.update({ id: "C", name: "QL_Q5-3A7C", rssi: -70 }, 2);
  for (let t = 3; t < 50; t++) list.update({ id: "ABC"[t % 3], name: ["QL-Q5 Pro", "QL_Q5-NOCMD", "QL_Q5-3A7C"][t % 3], rssi: -50 - ((t * 13) % 40) }, t);
  assert.deepEqual(ids(), ["B", "A", "C"]);
  list.sort("name");
  // Locale order, which looks past the separators.
  assert.deepEqual(ids(), ["C", "B", "A"]);
  list.update({ id: "D", name: "QL_Q5-0001", rssi: -40 }, 60);
  assert.deepEqual(ids(), ["C", "B", "A", "D"], "a new device goes to the end, even sorted by name");
  list.update({ id: "A", name: "QL-Q5 Pro", rssi: -99 }, 61);
  list.update({ id: "B", name: "QL_Q5-NOCMD", rssi: -75 }, 62);
  list.update({ id: "C", name: "QL_Q5-3A7C", rssi: -65 }, 63);
  list.sort("signal");
  assert.deepEqual(ids(), ["D", "C", "B", "A"]);
  list.update({ id: "A", name: "QL-Q5 Pro", rssi: -30 }, 64);
  assert.deepEqual(ids(), ["D", "C", "B", "A"], "a sort by signal is a snapshot");
  list.sort("seen");
  assert.deepEqual(ids(), ["B", "A", "C", "D"]);
  assert.deepEqual(ids(list, "pro"), ["A"]);
  assert.deepEqual(ids(list, " q5-n"), ["B"], "the filter ignores case and separators");
  assert.deepEqual(ids(list, "c"), ["B", "C"], "names and addresses");
  assert.equal(list.rows().find((d) => d.id === "A")!.advertisements, 19);
});

test("a flood on one channel never pushes another channel's entries out", () => {
  const log = new ChannelLog({ rxtx: 100, ota: 100, battery: 10, link: 10 });
  const entry = (channel: "rxtx" | "ota" | "battery", i: number) => ({ at: i, time: `t${i}`, channel, device: "", sent: false, bytes: Uint8Array.of(i & 255), ok: true });
  log.add({ ...entry("rxtx", 1), sent: true, ok: true, mode: "without response" as const });
  log.add(entry("rxtx", 1));
  for (let i = 0; i < 5000; i++) log.add(entry("ota", i));
  assert.equal(log.count("rxtx"), 2);
  assert.equal(log.count("ota"), 100);
  assert.equal(log.dropped.ota, 4900);
  const all = log.entries();
  assert.deepEqual(all.slice(0, 2).map((e) => e.channel), ["rxtx", "rxtx"], "merged in the order they happened");
  assert.ok(all.every((e, i) => i === 0 || e.seq > all[i - 1].seq));
  assert.equal(log.entries(["rxtx"]).length, 2);
  assert.equal(log.entries(["ota"], "t4999").length, 1, "search");
  const text = logText(log, ["rxtx", "ota"]);
  assert.match(text, /^# \d+ older ota entries were dropped/);
  assert.match(text, /t1 rxtx    -> 01 \[sent\]  \(1 B "\."; without response\)/);
  log.clear();
  assert.equal(log.entries().length, 0);
});

test("each channel keeps exactly its newest entries, however many came", () => {
  for (const added of [99, 100, 101, 102, 109, 110, 111, 199, 200, 201, 1000, 1001]) {
    const log = new ChannelLog({ rxtx: 1000, ota: 1000, battery: 100, link: 100 });
    for (let i = 0; i < added; i++) log.add({ at: i, time: `t${i}`, channel: "battery", device: "", sent: false, bytes: Uint8Array.of(i & 255), ok: true });
    const kept = Math.min(added, 100);
    assert.equal(log.count("battery"), kept, `${added} added`);
    assert.equal(log.dropped.battery, added - kept, `${added} added`);
    assert.deepEqual(log.entries(["battery"]).map((e) => e.time), Array.from({ length: kept }, (_, k) => `t${added - kept + k}`), `${added} added`);
  }
});

test("the saved log has every channel in time order, each entry's device, and a header", () => {
  const log = new ChannelLog();
  const at = Date.UTC(2026, 0, 2, 10, 0, 0);
  const base = { sent: false, bytes: null, ok: true } as const;
  log.add({ ...base, at, time: "10:00:00.000", channel: "link", device: "QL_Q5-3A7C", note: "connected" });
  log.add({ ...base, at: at + 1000, time: "10:00:01.000", channel: "battery", device: "QL_Q5-3A7C", bytes: Uint8Array.of(99), note: "99 %" });
  log.add({ ...base, at: at + 2000, time: "10:00:02.000", channel: "link", device: "QL_Q5-3A7C", note: "disconnected" });
  log.add({ ...base, at: at + 3000, time: "10:00:03.000", channel: "rxtx", device: "QL-Q5 Pro", bytes: Uint8Array.of(1) });
  const lines = logFile(log, "Pandrel 0.1.0").trimEnd().split("\n");
  assert.deepEqual(lines.slice(0, 3), [
    "# Q5 console log, Pandrel 0.1.0",
    "# Devices: QL_Q5-3A7C, QL-Q5 Pro",
    "# Time span: 2026-01-02T10:00:00.000Z to 2026-01-02T10:00:03.000Z (4 entries)",
  ]);
  assert.deepEqual(lines.slice(3), [
    "10:00:00.000 link    [QL_Q5-3A7C] connected",
    '10:00:01.000 battery [QL_Q5-3A7C] <- 63  (1 B "c"; 99 %)',
    "10:00:02.000 link    [QL_Q5-3A7C] disconnected",
    '10:00:03.000 rxtx    [QL-Q5 Pro] <- 01  (1 B ".")',
  ]);
});

test("history walks back and forth like a shell's and keeps the line being typed", () => {
  const h = new CommandHistory(3);
  assert.equal(h.up("x"), null);
  for (const c of ["01", "02", "02", "03", "04"]) h.add(c);
  assert.deepEqual(h.entries, ["02", "03", "04"], "repeats once, oldest dropped past the limit");
  assert.equal(h.up("half typed"), "04");
  assert.equal(h.up("04"), "03");
  assert.equal(h.up("03"), "02");
  assert.equal(h.up("02"), null);
  assert.equal(h.down(), "03");
  assert.equal(h.down(), "04");
  assert.equal(h.down(), "half typed");
  assert.equal(h.down(), null);
});

test("Clear gives back what it took: Undo puts it before what came since, within each channel's limit", () => {
  const log = new ChannelLog({ rxtx: 3, ota: 3, battery: 3, link: 3 });
  const add = (channel: "rxtx" | "link", n: number) => log.add({ at: n, time: `t${n}`, channel, device: "", sent: false, bytes: null, ok: true, note: `n${n}` });
  for (let i = 1; i <= 4; i++) add("rxtx", i);
  add("link", 5);
  const cleared = log.clear();
  assert.equal(log.entries().length, 0);
  add("rxtx", 6);
  log.restore(cleared);
  assert.deepEqual(log.entries().map((e) => e.note), ["n3", "n4", "n5", "n6"]);
  assert.equal(log.dropped.rxtx, 2, "the one let go before the clear and the one let go now");
});

test("the log exports as CSV a spreadsheet opens, and as JSON, with the same columns", () => {
  const log = new ChannelLog();
  const at = Date.UTC(2026, 0, 2, 10, 0, 0);
  log.add({ at, time: "10:00:00.000", channel: "link", device: "QL_Q5-3A7C", sent: false, bytes: null, ok: true, note: 'lost: "quiet", then a refused write' });
  log.add({ at: at + 1, time: "10:00:00.001", channel: "rxtx", device: "QL_Q5-3A7C", sent: true, bytes: Uint8Array.of(1, 0xa0), ok: false, mode: "with response" });
  log.add({ at: at + 2, time: "10:00:00.002", channel: "battery", device: "=cmd", sent: false, bytes: Uint8Array.of(99), ok: true, note: "99 %" });
  assert.deepEqual(logCsv(log).split("\r\n"), [
    "time,device,channel,direction,hex,note",
    '2026-01-02T10:00:00.000Z,QL_Q5-3A7C,link,link,,"lost: ""quiet"", then a refused write"',
    "2026-01-02T10:00:00.001Z,QL_Q5-3A7C,rxtx,sent,01 A0,FAILED; with response",
    '2026-01-02T10:00:00.002Z,"=cmd",battery,received,63,99 %',
    "",
  ]);
  const records = JSON.parse(logJson(log));
  assert.deepEqual(records[1], { time: "2026-01-02T10:00:00.001Z", device: "QL_Q5-3A7C", channel: "rxtx", direction: "sent", hex: "01 A0", note: "FAILED; with response" });
  assert.equal(records.length, 3);
});
