import assert from "node:assert/strict";
import { test } from "node:test";
import { DEFAULT_SETTINGS, parseSettings, serializeSetting, type Settings } from "../src/lib/settings";

const nothing = { lastDevice: null, chunkSize: null, keepAwake: null, autoReconnect: null };

test("nothing stored gives the defaults", () => {
  assert.deepEqual(parseSettings(nothing), DEFAULT_SETTINGS);
});

test("every setting comes back as it was saved", () => {
  const saved: Settings = { lastDevice: { id: "C0FFEE001234", name: "QL_Q5-1234" }, chunkSize: 244, keepAwake: true, autoReconnect: true };
  const texts = {
    lastDevice: serializeSetting("lastDevice", saved.lastDevice),
    chunkSize: serializeSetting("chunkSize", saved.chunkSize),
    keepAwake: serializeSetting("keepAwake", saved.keepAwake),
    autoReconnect: serializeSetting("autoReconnect", saved.autoReconnect),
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
  ];
  for (const [stored, expected] of cases) {
    assert.deepEqual(parseSettings({ ...nothing, ...stored }), { ...DEFAULT_SETTINGS, ...expected }, JSON.stringify(stored));
  }
});
