// Builds the console into one classic script for the host, or the logic tests for node's runner.
//   node build.mjs --outfile=PATH           the bundle (Bundle/index.windows.bundle)
//   node build.mjs --tests=DIR FILE.test.ts  each test file as DIR/<name>.test.mjs
import { build } from "esbuild";
import { basename, dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const options = Object.fromEntries(
  process.argv.slice(2).filter((a) => a.startsWith("--")).map((a) => a.slice(2).split(/=(.*)/s, 2)),
);
const files = process.argv.slice(2).filter((a) => !a.startsWith("--"));

if (options.outfile) {
  await build({
    absWorkingDir: here,
    entryPoints: ["src/index.tsx"],
    outfile: options.outfile,
    bundle: true,
    format: "iife",
    platform: "browser",
    target: "es2020",
    minify: true,
    legalComments: "eof",
    jsx: "automatic",
    define: { "process.env.NODE_ENV": '"production"' },
    logLevel: "warning",
  });
} else if (options.tests) {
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
  console.error("usage: node build.mjs --outfile=PATH | --tests=DIR FILE.test.ts...");
  process.exit(2);
}
