import assert from "node:assert/strict";
import { test } from "node:test";
import { parseScript } from "../src/lib/script";

test("a command script: hex lines, base64 lines, comments, blank lines and line ends of any kind", () => {
  const script = parseScript("# wake up\r\n01 02\n\nbase64:AwQ=\r   # indented comment\n0xFF\n");
  assert.deepEqual(script.errors, []);
  assert.deepEqual(
    script.commands.map((c) => [c.line, [...c.bytes]]),
    [
      [2, [1, 2]],
      [4, [3, 4]],
      [6, [255]],
    ],
  );
});

test("bad lines are reported with their numbers and the good ones kept", () => {
  const script = parseScript("01\n0G\nbase64:AQ\n02");
  assert.deepEqual(script.commands.map((c) => c.line), [1, 4]);
  assert.equal(script.errors.length, 2);
  assert.match(script.errors[0], /^Line 2: "G" is not a hexadecimal digit/);
  assert.match(script.errors[1], /^Line 3: .*divisible by 4/);
});
