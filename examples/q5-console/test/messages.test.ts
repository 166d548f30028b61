import assert from "node:assert/strict";
import { test } from "node:test";
import { MessageList } from "../src/lib/messages";

const A = "C4:7C:8D:6A:3A:7C";
const B = "C4:7C:8D:6A:3A:80";

test("a lost link goes when the device is connected again, and no older one shows after it", () => {
  const list = new MessageList();
  list.add("info", "Connected to A.", "t");
  const first = list.add("device", "Connection to A lost.", "t", { device: A, link: true });
  const second = list.add("device", "Connection to A lost again.", "t", { device: A, link: true });
  assert.equal(list.history.find((m) => m.key === first.key)!.state, "over", "the newer word on the link replaces it");
  assert.equal(list.current!.key, second.key);
  list.connected(A);
  assert.equal(list.current!.text, "Connected to A.", "only the note that is still shown");
  assert.deepEqual(list.history.map((m) => m.state), ["over", "over", "shown"], "the history keeps them all");
});

test("a device's errors go when another device is connected or the person disconnects", () => {
  const cases: [string, (l: MessageList) => void, string[]][] = [
    ["another device", (l) => l.connected(B), ["over", "over"]],
    ["the same device again", (l) => l.connected(A), ["shown", "over"]],
    ["a disconnect", (l) => l.disconnected(), ["over", "over"]],
  ];
  for (const [what, event, states] of cases) {
    const list = new MessageList();
    list.add("device", "A refused the update.", "t", { device: A });
    list.add("device", "Could not connect to A.", "t", { device: A, link: true });
    event(list);
    assert.deepEqual(list.history.map((m) => m.state).reverse(), states, what);
  }
});

test("why the scan stopped stays through links coming and going, and goes once scanning runs", () => {
  const list = new MessageList();
  const stopped = list.add("error", "Scanning stopped: the adapter was powered off.", "t", { device: "", scan: true });
  list.add("device", "Could not connect to A.", "t", { device: A, link: true });
  list.connected(A);
  list.disconnected();
  assert.equal(list.current!.key, stopped.key);
  list.scanning();
  assert.equal(list.current, undefined);
});

test("dismissing the newest shows only what is still true; a dismissed one stays in the history", () => {
  const list = new MessageList();
  list.add("device", "Connection to A lost.", "t", { device: A, link: true });
  list.connected(A);
  const refused = list.add("device", "A refused the write.", "t", { device: A });
  list.dismiss(refused.key);
  assert.equal(list.current, undefined, "the lost link is over: it does not come back");
  assert.equal(list.history[0].state, "dismissed");
  assert.equal(list.history.length, 2);
});

test("the history is bounded, and expiry and dismissal change only a message still shown", () => {
  const list = new MessageList(3);
  const keys = [1, 2, 3, 4].map((i) => list.add("info", `note ${i}`, "t").key);
  assert.deepEqual(list.history.map((m) => m.text), ["note 4", "note 3", "note 2"]);
  list.dismiss(keys[3]);
  list.expire(keys[3]);
  assert.equal(list.history[0].state, "dismissed");
});
