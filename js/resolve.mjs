// How an application's imports find their files, as esbuild plugins for bundle-app.mjs.
// The application's own code sees the platform it was written for: `.windows.`, then `.native.`,
// then plain files, and `react-native` with Platform.OS "windows". The packages it uses (files
// under node_modules) see the renderer they draw into, the DOM: `.web.`, then plain files (the
// build's resolveExtensions, so esbuild resolves them itself), and Platform.OS "web".
import { existsSync, readdirSync, readFileSync, realpathSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, extname, isAbsolute, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const appEntry = join(here, "react-native-pandrel", "index.js");
const packageEntry = join(here, "react-native-pandrel", "web.js");
const webDist = join(here, "node_modules", "react-native-web", "dist");
export const assetRegistry = join(webDist, "modules", "AssetRegistry", "index.js");

export const sourceExtensions = [".tsx", ".ts", ".jsx", ".js"];
/** What files under node_modules resolve with: the build's resolveExtensions. */
export const packageExtensions = [...sourceExtensions.map((e) => `.web${e}`), ...sourceExtensions, ".json"];
const appExtensions = [
  ...["windows", "native"].flatMap((p) => sourceExtensions.map((e) => `.${p}${e}`)),
  ...sourceExtensions,
  ".json",
];
const assetExtensions = /\.(png|jpe?g|gif|webp|bmp|svg|ttf|otf|woff2?)$/i;
const lockedPackages = ["react", "react-dom", "react-native-web", "scheduler"];
const inNodeModules = new RegExp(`\\${sep}node_modules\\${sep}`);

function isFile(path) {
  try {
    return statSync(path).isFile();
  } catch {
    return false;
  }
}

function realOrNull(path) {
  try {
    return realpathSync(path);
  } catch {
    return null;
  }
}

const within = (root, path) => path === root || path.startsWith(root + sep);

/**
 * The folders an application's sources may come from, as real paths: the application folder and
 * every node_modules folder Node's resolution reaches from it (a monorepo's parent one too).
 */
function sourceRoots(appDir) {
  const roots = [realOrNull(appDir)];
  for (let folder = appDir; ; folder = dirname(folder)) {
    roots.push(realOrNull(join(folder, "node_modules")));
    if (dirname(folder) === folder) break;
  }
  return roots.filter((r) => r !== null);
}

/** The application's own file for `path` from `folder`: exact, then by platform, then as a folder's index. */
function appFile(folder, path) {
  const base = resolve(folder, path);
  if (isFile(base)) return base;
  for (const stem of [base, join(base, "index")]) {
    for (const e of appExtensions) if (isFile(stem + e)) return stem + e;
  }
  // TypeScript's way of naming a .ts file by the .js it compiles to.
  const typed = /\.jsx?$/.test(base) ? base.replace(/\.js(x?)$/, ".ts$1") : null;
  return typed && isFile(typed) ? typed : null;
}

/** The file without its platform and source extension, for resolving it again by platform. */
function stemOf(path) {
  return path.replace(/(\.(web|windows|native))?\.(tsx|ts|jsx|js)$/, "");
}

/** Every module react-native-web ships by its name, its public exports before its vendored code. */
function webModules() {
  const found = new Map();
  const walk = (folder) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      const path = join(folder, entry.name);
      if (entry.isDirectory()) {
        if (isFile(join(path, "index.js")) && !found.has(entry.name)) found.set(entry.name, join(path, "index.js"));
        walk(path);
      } else if (entry.name.endsWith(".js")) {
        const name = entry.name.slice(0, -3);
        if (name !== "index" && !found.has(name)) found.set(name, path);
      }
    }
  };
  walk(join(webDist, "exports"));
  walk(join(webDist, "vendor", "react-native"));
  return found;
}

/** The names `react-native` exports here (its index and what it adds for React Native's missing names). */
function exportedNames() {
  const names = new Set();
  for (const file of ["index.js", "missing.js"]) {
    const text = readFileSync(join(here, "react-native-pandrel", file), "utf8");
    for (const m of text.matchAll(/export (?:const|function) (\w+)/g)) names.add(m[1]);
  }
  for (const m of readFileSync(join(webDist, "index.js"), "utf8").matchAll(/export \{ default as (\w+) \}/g)) names.add(m[1]);
  return names;
}

/**
 * `resolve` for the build: react-native and its deep imports, Pandrel's locked packages, the
 * application's aliases (package.json "pandrel": {"alias": {...}}), its own files by platform,
 * and every import of its own code kept inside its folder and the node_modules it reaches.
 */
export function pandrelResolve(appDir) {
  const roots = sourceRoots(appDir);
  const pandrelRoot = realOrNull(here);
  const fromPackage = (importer) => inNodeModules.test(importer) || within(here, importer);
  const warned = new Set();
  let webByName;
  let ourNames;
  const shown = (path) => relative(process.cwd(), path) || path;

  function outside(args, path) {
    const real = realOrNull(path) ?? path;
    if (roots.some((r) => within(r, real)) || within(pandrelRoot, real)) return null;
    return {
      errors: [
        {
          text:
            `"${args.path}" in ${args.importer ? shown(args.importer) : shown(appDir)} leads out of the application (to ${real}): ` +
            "its sources come only from its folder and the node_modules folders it reaches",
        },
      ],
    };
  }

  /** `react-native/Libraries/X/Name`: the same name of ours, react-native-web's module of that name, or an error when run. */
  function deepImport(args) {
    webByName ??= webModules();
    ourNames ??= exportedNames();
    const name = args.path.split("/").pop().replace(/\.js$/, "");
    const entry = fromPackage(args.importer) ? packageEntry : appEntry;
    if (ourNames.has(name)) return { path: `${entry}#${name}`, namespace: "pandrel-deep" };
    if (webByName.has(name)) return { path: webByName.get(name) };
    // One module for each importer, so that each one's first require throws.
    const result = { path: `${args.path}#${args.importer}`, namespace: "pandrel-missing" };
    if (!warned.has(args.path)) {
      warned.add(args.path);
      result.warnings = [{ text: `"${args.path}" is not available in Pandrel (it draws with the DOM): importing it throws when run` }];
    }
    return result;
  }

  let aliases = {};
  let aliasPattern = null;

  return {
    name: "pandrel-resolve",
    setup(b) {
      // Read at every build: the development loop rebuilds when package.json is saved.
      b.onStart(() => {
        try {
          aliases = appAliases(appDir);
        } catch (error) {
          aliases = {};
          return { errors: [{ text: error.message }] };
        }
        const names = Object.keys(aliases).map((n) => n.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"));
        aliasPattern = names.length > 0 ? new RegExp(`^(${names.join("|")})(/.*)?$`) : null;
        return undefined;
      });
      b.onResolve({ filter: /^[^./]/ }, (args) => {
        const match = aliasPattern?.exec(args.path);
        if (!match) return undefined;
        const [, name, rest = ""] = match;
        const path = appFile(appDir, aliases[name] + rest);
        if (path === null) return { errors: [{ text: `the alias "${name}" names "${aliases[name]}${rest}", which is not a file of the application` }] };
        return outside(args, path) ?? { path };
      });
      b.onResolve({ filter: /^react-native(\/.*)?$/ }, (args) => {
        if (args.path === "react-native") return { path: fromPackage(args.importer) ? packageEntry : appEntry };
        return deepImport(args);
      });
      // React Native's asset registry is react-native-web's, the one the assets plugin registers in.
      b.onResolve({ filter: /^@react-native\/assets-registry\/registry$/ }, () => ({ path: assetRegistry }));
      // Pandrel's own copies of these, whatever the application has installed: one React, one renderer.
      b.initialOptions.alias = {
        ...b.initialOptions.alias,
        ...Object.fromEntries(lockedPackages.map((p) => [p, join(here, "node_modules", p)])),
      };
      // The application's own imports (not those of its packages, which resolve as a web build's).
      b.onResolve({ filter: /.*/ }, async (args) => {
        if (args.namespace !== "file" || args.pluginData === "app") return undefined;
        if (args.kind !== "entry-point" && fromPackage(args.importer)) return undefined;
        const local = args.path.startsWith(".") || isAbsolute(args.path);
        let path;
        if (local) {
          path = appFile(args.resolveDir, args.path);
          if (path === null) {
            // Images and fonts: the assets plugin names what is missing.
            return assetExtensions.test(args.path) ? undefined : { errors: [{ text: `Could not resolve "${args.path}"` }] };
          }
        } else {
          const found = await b.resolve(args.path, { kind: args.kind, resolveDir: args.resolveDir, pluginData: "app" });
          if (found.errors.length > 0 || found.external) return found.errors.length ? { errors: found.errors } : found;
          path = found.path;
          // A path of the application's own (a tsconfig "paths" name) resolves by its platform too.
          if (!inNodeModules.test(path) && extname(args.path) === "") path = appFile(dirname(path), stemOf(path)) ?? path;
        }
        const refused = outside(args, path);
        if (refused) return refused;
        // Images and fonts go on to the assets plugin, which copies them.
        return assetExtensions.test(path) ? undefined : { path };
      });

      b.onLoad({ filter: /.*/, namespace: "pandrel-deep" }, (args) => {
        const [entry, name] = args.path.split("#");
        return { contents: `export { ${name} as default } from ${JSON.stringify(entry)};\n`, loader: "js", resolveDir: here };
      });
      // A second require from the same file gets what the first left: exports that throw when used.
      b.onLoad({ filter: /.*/, namespace: "pandrel-missing" }, (args) => {
        const message = `"${args.path.split("#")[0]}" is not available in Pandrel, which draws with the DOM (react-native-web)`;
        const contents = `const error = new Error(${JSON.stringify(message)});
module.exports = new Proxy({}, { get() { throw error; } });
throw error;
`;
        return { contents, loader: "js" };
      });
    },
  };
}

/** The application's aliases: package.json "pandrel": {"alias": {"module": "./file-of-its-own"}}. */
function appAliases(appDir) {
  const manifest = join(appDir, "package.json");
  if (!existsSync(manifest)) return {};
  let alias;
  try {
    alias = JSON.parse(readFileSync(manifest, "utf8"))?.pandrel?.alias ?? {};
  } catch (error) {
    throw new Error(`${manifest}: ${error.message}`);
  }
  if (typeof alias !== "object" || Array.isArray(alias) || Object.values(alias).some((v) => typeof v !== "string")) {
    throw new Error(`${manifest}: "pandrel": {"alias"} maps module names to files of the application`);
  }
  return alias;
}

// Flow: a package file written in it is stripped of its types (flow-remove-types) when esbuild
// cannot parse it and it has Flow's marks; no other file is touched, nor read twice.
const flowMarks = /@flow\b|^\s*(?:import|export)\s+(?:type|typeof|opaque)\s/m;
let removeTypes;

function stripping(files) {
  return {
    name: "pandrel-flow",
    setup(b) {
      if (files.size === 0) return;
      const filter = new RegExp(`^(${[...files].map((f) => f.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join("|")})$`);
      b.onLoad({ filter }, (args) => {
        removeTypes ??= createRequire(import.meta.url)("flow-remove-types");
        const text = readFileSync(args.path, "utf8");
        return { contents: removeTypes(text, { all: true }).toString(), loader: /\.jsx?$/.test(args.path) ? "jsx" : "js" };
      });
    },
  };
}

/**
 * The package files in Flow the builds of one application have met. `plugin` strips them (put it
 * first; its filter is made when a build or context is set up). `retrying(attempt, renew)` runs
 * `attempt` again, after `renew` (a context is made again), while it fails on files newly found
 * to be Flow.
 */
export function flowStripping(absWorkingDir) {
  const files = new Set();
  const plugin = stripping(files);
  /** The package files a failed build could not parse that have Flow's marks, added: whether there were any. */
  function learn(error) {
    const found = (error.errors ?? [])
      .map((m) => m.location && resolve(absWorkingDir, m.location.file))
      .filter((f) => f && inNodeModules.test(f) && !files.has(f) && /\.(js|jsx|mjs|cjs)$/.test(f) && flowMarks.test(readFileSync(f, "utf8")));
    for (const f of found) files.add(f);
    return found.length > 0;
  }
  async function retrying(attempt, renew = async () => {}) {
    for (;;) {
      try {
        return await attempt();
      } catch (error) {
        if (!learn(error)) throw error;
        await renew();
      }
    }
  }
  return { plugin, retrying };
}

/** esbuild's `build`, with the package files written in Flow stripped of their types. */
export function buildStrippingFlow(build, options) {
  const flow = flowStripping(options.absWorkingDir);
  return flow.retrying(() => build({ ...options, plugins: [flow.plugin, ...options.plugins] }));
}
