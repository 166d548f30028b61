// Builds the console's logic tests for node's runner (the bundle is scripts/bundle-app.sh's job):
//   node build.mjs --tests=DIR FILE.test.ts  each test file as DIR/<name>.test.mjs
import { build } from "esbuild";
import { basename, dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const options = Object.fromEntries(
  process.argv.slice(2).filter((a) => a.startsWith("--")).map((a) => a.slice(2).split(/=(.*)/s, 2)),
);
const files = process.argv.slice(2).filter((a) => !a.startsWith("--"));

if (options.tests) {
  await build({
    absWorkingDir: here,
    entryPoints: files,
    outdir: options.tests,
    outExtension: { ".js": ".mjs" },
    bundle: true,
    format: "esm",
    platform: "node",
    target: "node18",
    logLevel: "warning",
  });
  console.log(`built ${files.map((f) => basename(f)).join(", ")} into ${join(options.tests)}`);
} else {
  console.error("usage: node build.mjs --tests=DIR FILE.test.ts...");
  process.exit(2);
}
