// scripts/bundle-app.sh's first use in a copy of Pandrel's locked set with nothing installed: it
// installs what bundling needs, leaves the development packages out, and bundles.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, test } from "node:test";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const work = mkdtempSync(join(tmpdir(), "pandrel-first-install-"));
after(() => rmSync(work, { recursive: true, force: true }));

test("the first bundling installs the bundler's packages only, then bundles", () => {
  mkdirSync(join(work, "scripts"));
  for (const script of ["bundle-app.sh", "js-packages.sh"])
    cpSync(join(root, "scripts", script), join(work, "scripts", script));
  for (const name of readdirSync(join(root, "js")).filter((name) => name !== "node_modules"))
    cpSync(join(root, "js", name), join(work, "js", name), { recursive: true });
  const app = join(work, "app");
  mkdirSync(app);
  writeFileSync(join(app, "index.js"), 'import { Text } from "react-native";\nconsole.log(Text);\n');
  const out = join(work, "out");
  const run = spawnSync(join(work, "scripts", "bundle-app.sh"), [app, out], {
    encoding: "utf8",
  });
  assert.equal(run.status, 0, run.stderr);
  assert.ok(existsSync(join(out, "index.windows.bundle")));
  const installed = join(work, "js", "node_modules");
  for (const needed of ["esbuild", "react", "react-dom", "react-native-web"])
    assert.ok(existsSync(join(installed, needed)), needed);
  for (const development of ["typescript", "@types/react"])
    assert.ok(!existsSync(join(installed, development)), `${development} was installed`);
});
