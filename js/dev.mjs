// The development loop behind scripts/dev.sh (bundle-app.mjs --development hands its build here):
// the application bundled as a development build by one incremental esbuild context, the program
// (PANDREL_DEV_PROGRAM, the development start) started on it, and after every save of a source
// a rebuild and a "reload" on the program's standard input. A failed build becomes a bundle that
// shows every error of the build over the window (dev-overlay.js). Never returns: the loop ends,
// and the process with it, when the program ends or this process is asked to stop.
import { spawn } from "node:child_process";
import { build, context, transform } from "esbuild";
import { readFileSync, renameSync, watch, writeFileSync } from "node:fs";
import { basename, dirname, extname, isAbsolute, join, relative, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { flowStripping } from "./resolve.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const overlayModule = join(here, "dev-overlay.js");
// After a save, editors write and rename for a few milliseconds more: one rebuild for all of it.
const settleMs = 15;
// Pandrel's locked set (React, react-dom, react-native-web, its react-native) does not change while
// one develops: it is bundled once as a part of its own, and a rebuild after a save links only
// the application's files. The page gets both parts as one script, with one (index) source map.
const lockedFiles = new RegExp(
  `^(${[join(here, "node_modules"), join(here, "react-native-pandrel")].map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join("|")})/`,
);
const mapComment = /\/\/# sourceMappingURL=\S+\s*$/;

function say(text) {
  console.error(`dev: ${text}`);
}

function writeAtomically(path, contents) {
  writeFileSync(`${path}.new`, contents);
  renameSync(`${path}.new`, path);
}

export async function develop({ options, appDir, outDir, report }) {
  const program = process.env.PANDREL_DEV_PROGRAM;
  if (!program) throw new Error("PANDREL_DEV_PROGRAM names no program to start");
  const bundlePath = options.outfile;
  const define = { ...options.define, __PANDREL_DEV_APP_ROOT__: JSON.stringify(relative(outDir, appDir).split(sep).join("/")) };
  const {
    entryPoints: [entry],
    ...rest
  } = options;
  // The overlay first; an index that throws while it runs is shown, not a blank window, and
  // something is registered for the host to start.
  const contents = `import { showStartError } from ${JSON.stringify(overlayModule)};
import { AppRegistry } from "react-native";
try {
  require(${JSON.stringify(entry)});
} catch (error) {
  showStartError(error);
  if (AppRegistry.getAppKeys().length === 0) AppRegistry.registerRunnable("QuorloQ5", () => {});
}
`;
  // In the application's part, a file of the locked set is the locked part's copy of it, whoever
  // imports it (a module another plugin makes too: an image's registration, a deep import). The
  // resolutions plugins ask for among themselves carry data of theirs and are left alone.
  const locked = new Set();
  const probe = "pandrel-dev-locked-part";
  const lockedPart = {
    name: probe,
    setup(b) {
      b.onResolve({ filter: /.*/ }, async (args) => {
        if (args.pluginData !== undefined || args.namespace === probe) return undefined;
        const { kind, importer, namespace, resolveDir } = args;
        const found = await b.resolve(args.path, { kind, importer, namespace, resolveDir, pluginData: probe });
        // A failure is esbuild's own to report (a require in a try block only warns).
        if (found.errors.length > 0) return undefined;
        // Anything else as the other plugins resolved it (with their warnings, said once).
        if (found.namespace !== "file" || !lockedFiles.test(found.path)) return found;
        locked.add(found.path);
        // Named so that no extension (.mjs) makes the stub an ES module.
        return { path: `${found.path}.locked`, namespace: probe };
      });
      b.onLoad({ filter: /.*/, namespace: probe }, (args) => ({
        contents: `module.exports = globalThis.__pandrelLocked[${JSON.stringify(args.path.slice(0, -".locked".length))}]();`,
        loader: "js",
      }));
    },
  };
  // Both parts strip the package files in Flow, as the production build does.
  const flow = flowStripping(appDir);
  const newContext = () =>
    context({
      ...rest,
      define,
      stdin: { contents, resolveDir: appDir, sourcefile: "pandrel-dev-entry.js", loader: "js" },
      plugins: [flow.plugin, lockedPart, ...rest.plugins],
      write: false,
      metafile: true,
    });
  let ctx = await newContext();
  const buildAppPart = () =>
    flow.retrying(
      () => ctx.rebuild(),
      async () => {
        await ctx.dispose();
        ctx = await newContext();
      },
    );
  // The locked part, made again only when the application needs a file of the set it has not got.
  let lockedBuilt = new Set();
  let lockedOutput;
  async function buildLockedPart() {
    if (lockedOutput && [...locked].every((path) => lockedBuilt.has(path))) return lockedOutput;
    const paths = [...locked];
    const table = paths.map((path) => `${JSON.stringify(path)}: () => require(${JSON.stringify(path)})`).join(",\n");
    const result = await flow.retrying(() =>
      build({
        ...rest,
        define,
        stdin: { contents: `globalThis.__pandrelLocked = {\n${table}\n};\n`, resolveDir: here, sourcefile: "pandrel-dev-locked.js", loader: "js" },
        plugins: [flow.plugin, ...rest.plugins],
        outfile: join(outDir, "locked.js"),
        write: false,
      }),
    );
    lockedBuilt = new Set(paths);
    lockedOutput = result.outputFiles;
    return lockedOutput;
  }
  // Both parts as one script: the locked part's lines first, each part's map a section of the map
  // (joined as text: the locked part's is megabytes).
  function joined(parts) {
    let code = "";
    const sections = [];
    for (const files of parts) {
      const text = files.find((f) => !f.path.endsWith(".map")).text.replace(mapComment, "");
      const map = files.find((f) => f.path.endsWith(".map")).text;
      let lines = 0;
      for (let at = code.indexOf("\n"); at >= 0; at = code.indexOf("\n", at + 1)) lines += 1;
      sections.push(`{"offset":{"line":${lines},"column":0},"map":${map}}`);
      code += text.endsWith("\n") ? text : `${text}\n`;
    }
    code += `//# sourceMappingURL=${basename(bundlePath)}.map\n`;
    return { code, map: `{"version":3,"file":${JSON.stringify(basename(bundlePath))},"sections":[${sections.join(",")}]}` };
  }

  // The bundle of a failed build: the overlay with the errors, and an empty application.
  async function errorBundle(errors) {
    const result = await build({
      stdin: {
        contents: `import { showBuildErrors } from ${JSON.stringify(overlayModule)};
showBuildErrors(${JSON.stringify(errors)});
globalThis.__fbBatchedBridge?.getCallableModule("AppRegistry")?.registerRunnable("QuorloQ5", () => {});
`,
        resolveDir: here,
        loader: "js",
      },
      bundle: true,
      format: "iife",
      target: options.target,
      define,
      write: false,
      logLevel: "silent",
    });
    return result.outputFiles[0].contents;
  }

  // A file that does not parse hides the files only it imports from the build: the application's
  // own sources the last builds read are each parsed too, so that one save shows every error.
  const sources = new Set();
  const loaders = { ".tsx": "tsx", ".ts": "ts", ".jsx": "jsx", ".js": "jsx", ".mjs": "js", ".cjs": "js" };
  async function everyError(buildErrors) {
    const seen = new Set();
    const errors = [];
    const add = (e) => {
      const key = JSON.stringify([e.location?.file, e.location?.line, e.location?.column, e.text]);
      if (!seen.has(key)) errors.push(e), seen.add(key);
    };
    buildErrors.forEach(add);
    const parsed = await Promise.all(
      [...sources].filter((file) => extname(file) in loaders).map(async (file) => {
        try {
          const code = readFileSync(join(appDir, file), "utf8");
          await transform(code, { loader: loaders[extname(file)], jsx: "automatic", sourcefile: file, logLevel: "silent" });
          return [];
        } catch (error) {
          return error.errors ?? []; // a file gone since is the build's to tell
        }
      }),
    );
    parsed.flat().forEach(add);
    return errors;
  }

  const watched = new Map(); // folder -> watcher
  function watchFolders(folders) {
    for (const folder of folders) {
      if (watched.has(folder)) continue;
      try {
        const watcher = watch(folder, (_, name) => changed(join(folder, String(name ?? ""))));
        // A folder removed: watched again once a build reads from it again.
        watcher.on("error", () => {
          watcher.close();
          watched.delete(folder);
        });
        watched.set(folder, watcher);
      } catch {
        // gone meanwhile: the next build says what is missing
      }
    }
  }
  // The application's own files the build read from (never node_modules or the output), and
  // their folders.
  function readFrom(inputs) {
    const folders = new Set([appDir]);
    for (const input of inputs) {
      const path = isAbsolute(input) ? input : join(appDir, input);
      const inApp = relative(appDir, path);
      if (inApp.startsWith("..") || inApp.split(sep).includes("node_modules")) continue;
      sources.add(inApp);
      folders.add(dirname(path));
    }
    watchFolders(folders);
  }

  // What the page was last given: the bundle and its map (whose sources hold every saved text). A
  // save that changes neither (the file saved again as it was) reloads nothing.
  let last = null;
  async function rebuild() {
    const started = performance.now();
    let bundle;
    let map = "";
    let ok = false;
    try {
      const result = await buildAppPart();
      report("warning", result.warnings);
      ({ code: bundle, map } = joined([await buildLockedPart(), result.outputFiles]));
      writeAtomically(`${bundlePath}.map`, map);
      sources.clear();
      readFrom(Object.keys(result.metafile.inputs));
      ok = true;
    } catch (error) {
      if (!Array.isArray(error.errors)) throw error;
      readFrom(error.errors.map((e) => e.location?.file).filter(Boolean));
      const errors = await everyError(error.errors);
      report("error", errors);
      bundle = await errorBundle(errors);
    }
    const given = Buffer.concat([Buffer.from(bundle), Buffer.from(map)]);
    const same = last !== null && given.equals(last);
    if (!same) writeAtomically(bundlePath, bundle);
    last = given;
    const ms = Math.round(performance.now() - started);
    return { ok, same, ms };
  }

  let child = null;
  let building = false;
  let again = false;
  let timer = null;
  function changed(path) {
    if (path === bundlePath || path.startsWith(`${outDir}${sep}`) || path.split(sep).includes("node_modules")) return;
    clearTimeout(timer);
    timer = setTimeout(run, settleMs);
  }
  async function run() {
    if (building) {
      again = true;
      return;
    }
    building = true;
    const { ok, same, ms } = await rebuild();
    building = false;
    if (!same && child) {
      say(`${ok ? "built" : "build failed"} in ${ms} ms, reloading`);
      child.stdin.write("reload\n");
    }
    if (again) {
      again = false;
      run();
    }
  }

  let stopping = false;
  const stop = (signal) => {
    if (stopping) return;
    stopping = true;
    if (child) child.kill(signal === "SIGHUP" ? "SIGHUP" : "SIGTERM");
    else process.exit(0); // asked to stop before the program started
  };
  for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) process.on(signal, () => stop(signal));

  const first = await rebuild();
  say(`${first.ok ? "built" : "build failed"} in ${first.ms} ms; watching ${appDir}`);
  if (stopping) process.exit(0);
  child = spawn(program, [outDir], { stdio: ["pipe", "inherit", "inherit"] });
  child.stdin.on("error", () => {}); // the program has ended: its exit says the rest
  const status = await new Promise((resolve) => {
    child.on("error", (error) => {
      say(`${program} could not be started: ${error.message}`);
      resolve(1);
    });
    child.on("exit", (code, signal) => resolve(code ?? (signal ? 128 : 1)));
  });
  for (const watcher of watched.values()) watcher.close();
  clearTimeout(timer);
  await ctx.dispose();
  process.exit(stopping ? 0 : status);
}
