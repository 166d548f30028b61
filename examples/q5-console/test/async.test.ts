import assert from "node:assert/strict";
import { test } from "node:test";
import { errorText, TimeoutError, withTimeout } from "../src/lib/async";

test("a call that answers in time passes its result or its rejection through", async () => {
  assert.equal(await withTimeout(Promise.resolve(5), 1000, "Reading"), 5);
  const failure = Object.assign(new Error("No adapter"), { code: "EUNSPECIFIED", userInfo: null });
  await assert.rejects(withTimeout(Promise.reject(failure), 1000, "Scanning"), failure);
});

test("a call that never answers ends with a timeout that names it", async () => {
  const never = new Promise<never>(() => {});
  await assert.rejects(withTimeout(never, 20, "Connecting to QL_Q5-1234"), (error: unknown) => {
    assert.ok(error instanceof TimeoutError);
    assert.equal((error as Error).message, "Connecting to QL_Q5-1234 did not answer within 0 s.");
    return true;
  });
});

test("failure texts from module rejections and other thrown values", () => {
  const cases: [unknown, string][] = [
    [Object.assign(new Error("org.bluez.Error.NotReady: Resource Not Ready  "), { code: "EUNSPECIFIED" }), "org.bluez.Error.NotReady: Resource Not Ready."],
    [Object.assign(new Error("Denied"), { code: "EACCES" }), "Denied (EACCES)."],
    [{ message: "Already done!" }, "Already done!"],
    [new Error(""), "no reason given."],
    ["text", "text."],
    [undefined, "no reason given."],
  ];
  for (const [error, text] of cases) assert.equal(errorText(error), text);
});
