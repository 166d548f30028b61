import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { VERSION } from "../src/lib/version";

test("the version the saved log names is the project's", () => {
  // The tests run from the console's folder (CTest and npm test alike).
  const cmake = readFileSync("../../CMakeLists.txt", "utf8");
  assert.equal(cmake.match(/project\(Pandrel VERSION ([0-9.]+)/)?.[1], VERSION);
});
