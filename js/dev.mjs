// The development loop behind scripts/dev.sh (bundle-app.mjs --development hands its build here):
// the application bundled as a development build by one incremental esbuild context, the program
// (PANDREL_DEV_PROGRAM, the development start) started on it, and after every save of a source
// a rebuild and a "reload" on the program's standard input. A failed build becomes a bundle that
// shows every error of the build over the window (dev-overlay.js). Never returns: the loop ends,
// and the process with it, when the program ends or this process is asked to stop.
import { spawn } from "node:child_process";
import { build, context, transform } from "esbuild";
import { readFileSync, renameSync, watch, writeFileSync } from "node:fs";
import { dirname, extname, isAbsolute, join, relative, sep } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const overlayModule = join(here, "dev-overlay.js");
// After a save, editors write and rename for a few milliseconds more: one rebuild for all of it.
const settleMs = 15;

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
  const ctx = await context({
    ...rest,
    define,
    stdin: { contents, resolveDir: appDir, sourcefile: "pandrel-dev-entry.js", loader: "js" },
    write: false,
    metafile: true,
  });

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
    let map = Buffer.alloc(0);
    let ok = false;
    try {
      const result = await ctx.rebuild();
      report("warning", result.warnings);
      for (const file of result.outputFiles) {
        if (file.path === bundlePath) {
          bundle = file.contents;
        } else {
          map = Buffer.from(file.contents);
          writeAtomically(file.path, file.contents);
        }
      }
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
    const given = Buffer.concat([Buffer.from(bundle), map]);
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
