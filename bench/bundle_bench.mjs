// Bundling the gallery sample (examples/gallery) with scripts/bundle-app.sh's bundler, warm,
// against a bare esbuild call with the same entry, extensions and output settings (no plugins:
// `react-native` and Pandrel's locked packages as plain aliases), each a node process of its own,
// alternated; with --cold, also the first build of a fresh copy: `npm ci` from its lockfile, then
// the bundle.
//   node bench/bundle_bench.mjs [--runs N] [--cold]
import { spawnSync } from "node:child_process";
import { cpSync, existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const js = join(root, "js");
const gallery = join(root, "examples", "gallery");
const args = process.argv.slice(2);
const runs = args.includes("--runs") ? Number(args[args.indexOf("--runs") + 1]) : 10;
const out = mkdtempSync(join(tmpdir(), "pandrel-bundle-bench-"));

function run(command, argv, cwd = root) {
  const start = process.hrtime.bigint();
  const done = spawnSync(command, argv, { cwd, encoding: "utf8" });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (done.status !== 0) throw new Error(`${command} ${argv.join(" ")}: ${done.stderr || done.error}`);
  return seconds;
}

// The reference: esbuild alone, as a plain web build of the same app would call it.
const bare = `
import { build } from ${JSON.stringify(join(js, "node_modules", "esbuild", "lib", "main.js"))};
import { packageExtensions, assetRegistry } from ${JSON.stringify(join(js, "resolve.mjs"))};
const [app, outfile] = process.argv.slice(1);
const locked = ["react", "react-dom", "react-native-web", "scheduler"];
await build({
  absWorkingDir: app, entryPoints: ["./index.js"], outfile, bundle: true, format: "iife", platform: "browser",
  target: "es2020", minify: true, sourcemap: "linked", legalComments: "eof", jsx: "automatic",
  loader: { ".js": "jsx", ".ttf": "file", ".png": "file" }, resolveExtensions: packageExtensions,
  define: { "process.env.NODE_ENV": '"production"', "process.env": '{"NODE_ENV":"production"}', __DEV__: "false", global: "globalThis" },
  alias: {
    "react-native": ${JSON.stringify(join(js, "react-native-pandrel", "web.js"))},
    "@react-native/assets-registry/registry": assetRegistry,
    ...Object.fromEntries(locked.map((p) => [p, ${JSON.stringify(join(js, "node_modules"))} + "/" + p])),
  },
  logLevel: "silent",
});
`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

try {
  if (!existsSync(join(gallery, "node_modules"))) throw new Error("examples/gallery/node_modules is missing: build the gallery_sample target first");
  const pandrel = () => run(process.execPath, [join(js, "bundle-app.mjs"), gallery, join(out, "pandrel")]);
  const reference = () => run(process.execPath, ["--input-type=module", "-e", bare, gallery, join(out, "bare", "index.js")]);
  pandrel();
  reference(); // both warm: page cache, node's compile cache
  const ours = [];
  const theirs = [];
  for (let i = 0; i < runs; i++) {
    ours.push(pandrel());
    theirs.push(reference());
  }
  const [a, b] = [median(ours), median(theirs)];
  console.log(`warm, median of ${runs}: bundle-app ${a.toFixed(3)} s, bare esbuild ${b.toFixed(3)} s, ratio ${(a / b).toFixed(2)}x`);

  if (args.includes("--cold")) {
    const copy = join(out, "gallery");
    cpSync(gallery, copy, { recursive: true, filter: (p) => !p.includes("node_modules") });
    const install = run("npm", ["ci", "--no-audit", "--no-fund", "--loglevel=error"], copy);
    const first = run(process.execPath, [join(js, "bundle-app.mjs"), copy, join(out, "cold")]);
    console.log(`cold: npm ci ${install.toFixed(1)} s (npm's own cache as it is), then the first bundle ${first.toFixed(3)} s`);
  }
} finally {
  rmSync(out, { recursive: true, force: true });
}
