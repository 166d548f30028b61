import assert from "node:assert/strict";
import { test } from "node:test";
import { KNOWN_LIMIT, seen } from "../src/lib/known";
import { DEFAULT_SETTINGS, parseSettings, serializeSetting, type Settings } from "../src/lib/settings";

const nothing = { lastDevice: null, chunkSize: null, keepAwake: null, autoReconnect: null, knownDevices: null };

test("nothing stored gives the defaults", () => {
  assert.deepEqual(parseSettings(nothing), DEFAULT_SETTINGS);
});

test("every setting comes back as it was saved", () => {
  const saved: Settings = { lastDevice: { id: "C0FFEE001234", name: "QL_Q5-1234" }, chunkSize: 244, keepAwake: true, autoReconnect: true, knownDevices: [{ id: "C0FFEE001234", name: "QL_Q5-1234", lastSeen: 1_767_000_000_000 }] };
  const texts = {
    lastDevice: serializeSetting("lastDevice", saved.lastDevice),
    chunkSize: serializeSetting("chunkSize", saved.chunkSize),
    keepAwake: serializeSetting("keepAwake", saved.keepAwake),
    autoReconnect: serializeSetting("autoReconnect", saved.autoReconnect),
    knownDevices: serializeSetting("knownDevices", saved.knownDevices),
  };
  assert.deepEqual(parseSettings(texts), saved);
  assert.equal(parseSettings({ ...texts, keepAwake: serializeSetting("keepAwake", false) }).keepAwake, false);
});

test("unreadable stored values fall back to each setting's default", () => {
  const cases: [Partial<Record<keyof Settings, string>>, Partial<Settings>][] = [
    [{ lastDevice: "" }, { lastDevice: null }],
    [{ lastDevice: "{broken" }, { lastDevice: null }],
    [{ lastDevice: '"C0FFEE001234"' }, { lastDevice: null }],
    [{ lastDevice: '{"id":""}' }, { lastDevice: null }],
    [{ lastDevice: '{"id":"AA","name":5}' }, { lastDevice: { id: "AA", name: "" } }],
    [{ chunkSize: "9999" }, { chunkSize: DEFAULT_SETTINGS.chunkSize }],
    [{ chunkSize: "twenty" }, { chunkSize: DEFAULT_SETTINGS.chunkSize }],
    [{ keepAwake: "yes" }, { keepAwake: false }],
    [{ knownDevices: "{" }, { knownDevices: [] }],
    [{ knownDevices: '[{"id":"nothex","lastSeen":1},{"id":"C0FFEE001234","lastSeen":"x"},{"id":"C0FFEE001235","lastSeen":2,"name":7}]' }, { knownDevices: [{ id: "C0FFEE001235", name: "", lastSeen: 2 }] }],
  ];
  for (const [stored, expected] of cases) {
    assert.deepEqual(parseSettings({ ...nothing, ...stored }), { ...DEFAULT_SETTINGS, ...expected }, JSON.stringify(stored));
  }
});

test("known devices: one entry per address, newest first, a typed address keeps the name seen before, at most 20", () => {
  let list = seen([], { id: "A00000000001", name: "QL_Q5-0001" }, 1);
  list = seen(list, { id: "A00000000002", name: "QL_Q5-0002" }, 2);
  list = seen(list, { id: "A00000000001", name: "" }, 3);
  assert.deepEqual(list, [
    { id: "A00000000001", name: "QL_Q5-0001", lastSeen: 3 },
    { id: "A00000000002", name: "QL_Q5-0002", lastSeen: 2 },
  ]);
  for (let i = 0; i < 30; i++) list = seen(list, { id: `B${String(i).padStart(11, "0")}`, name: "" }, 10 + i);
  assert.equal(list.length, KNOWN_LIMIT);
  assert.equal(list[0].id, "B00000000029");
});
