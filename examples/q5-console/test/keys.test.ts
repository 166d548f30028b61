import assert from "node:assert/strict";
import { test } from "node:test";
import { parseAddress } from "../src/lib/connection";
import { shortcut } from "../src/lib/keys";

test("the console's keys mean the same in a text field as anywhere else; Escape leaves a field", () => {
  const field = { tagName: "INPUT" } as unknown as EventTarget;
  const page = { tagName: "DIV" } as unknown as EventTarget;
  const press = (key: string, target: EventTarget, mods: { ctrl?: boolean; shift?: boolean; alt?: boolean } = {}) =>
    shortcut({ key, ctrlKey: mods.ctrl ?? false, shiftKey: mods.shift ?? false, altKey: mods.alt ?? false, metaKey: false, target });
  for (const target of [field, page]) {
    assert.deepEqual(["1", "2", "3", "4", "5"].map((k) => press(k, target, { ctrl: true })), [0, 1, 2, 3, 4]);
    assert.equal(press("6", target, { ctrl: true }), null);
    assert.deepEqual(["k", "f", "p", "K"].map((k) => press(k, target, { ctrl: true })), ["command", "search", "pause", "command"]);
    assert.equal(press("a", target, { ctrl: true }), null, "select all is the field's");
    assert.equal(press("1", target), null);
    assert.equal(press("k", target, { ctrl: true, shift: true }), null);
    assert.equal(press("1", target, { ctrl: true, alt: true }), null);
  }
  assert.equal(press("Escape", field), "leave");
  assert.equal(press("Escape", page), null, "an Escape elsewhere is left to what has the focus");
});

test("a typed address is checked before anything is done with it", () => {
  const cases: [string, string | RegExp][] = [
    ["C4:7C:8D:6A:3A:7C", "C47C8D6A3A7C"],
    [" c4-7c-8d-6a-3a-7c ", "C47C8D6A3A7C"],
    ["C4 7C 8D 6A 3A 7C", "C47C8D6A3A7C"],
    ["AA 55", /^"AA 55" has 4 hexadecimal digits; a Bluetooth address has 12/],
    ["C4:7C:8D:6A:3A:7G", /"G" is not a hexadecimal digit/],
    ["", /^Type the device's address/],
    ["C47C8D6A3A7C00112233", /has 20 hexadecimal digits/],
  ];
  for (const [typed, expected] of cases) {
    const parsed = parseAddress(typed);
    if (typeof expected === "string") assert.deepEqual(parsed, { id: expected }, typed);
    else assert.match("problem" in parsed ? parsed.problem : `accepted as ${parsed.id}`, expected, typed);
  }
});
