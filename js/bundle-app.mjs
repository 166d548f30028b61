// Builds a React Native application folder into what Pandrel loads (scripts/bundle-app.sh runs it):
//   node bundle-app.mjs APP_DIR OUT_DIR
// OUT_DIR/index.windows.bundle (one classic script), its source map beside it and the images and
// fonts the sources require under OUT_DIR/assets/.
import { build } from "esbuild";
import { createHash } from "node:crypto";
import {
  copyFileSync,
  existsSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  realpathSync,
  rmdirSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { createRequire } from "node:module";
import { basename, dirname, extname, isAbsolute, join, relative, resolve, sep } from "node:path";
import { imageSize } from "image-size";
import { assetRegistry, buildStrippingFlow, packageExtensions, pandrelResolve, sourceExtensions } from "./resolve.mjs";


const imageTypes = ["png", "jpg", "jpeg", "gif", "webp", "bmp", "svg"];
const fontTypes = ["ttf", "otf", "woff", "woff2"];

function fail(message) {
  console.error(`bundle-app: ${message}`);
  process.exit(1);
}

// --development (scripts/dev.sh only): React's development build, rebuilt on every save (dev.mjs).
const development = process.argv[2] === "--development";
const [appArg, outArg, extra] = process.argv.slice(development ? 3 : 2);
if (!appArg || !outArg || extra) fail("usage: bundle-app.sh APP_DIR OUT_DIR");
const appDir = resolve(appArg);
const outDir = resolve(outArg);
if (!existsSync(appDir) || !statSync(appDir).isDirectory()) fail(`${appArg} is not a folder`);

// A path with its links resolved, also where its last parts do not exist yet.
function realPath(path) {
  if (existsSync(path)) return realpathSync(path);
  const parent = dirname(path);
  return parent === path ? path : join(realPath(parent), basename(path));
}
const within = (inner, outer) => inner === outer || inner.startsWith(outer.endsWith(sep) ? outer : outer + sep);
{
  const realApp = realPath(appDir);
  const realOut = realPath(outDir);
  // Writing the output would overwrite the application's own files, or bundle the output.
  if (within(realOut, realApp) || within(realApp, realOut)) {
    fail(`OUT_DIR ${outArg} is, contains or lies inside APP_DIR ${appArg}: choose a folder outside the application`);
  }
}
const entry = ["index.windows", "index"]
  .flatMap((name) => sourceExtensions.map((e) => name + e))
  .find((name) => existsSync(join(appDir, name)));
if (!entry) fail(`${appArg} has no index.js (nor index.ts, index.tsx) registering the application`);

/** The file and its `@2x`-style scaled versions beside it that exist, smallest scale first. */
function variants(path) {
  const type = extname(path);
  const name = basename(path, type);
  const folder = dirname(path);
  let names;
  try {
    names = readdirSync(folder);
  } catch {
    return [];
  }
  const escaped = name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const pattern = new RegExp(`^${escaped}(?:@(\\d+(?:\\.\\d+)?)x)?${type.replace(".", "\\.")}$`);
  return names
    .map((n) => [n, pattern.exec(n)])
    .filter(([, m]) => m !== null)
    .map(([n, m]) => ({ file: join(folder, n), scale: m[1] === undefined ? 1 : Number(m[1]) }))
    .sort((a, b) => a.scale - b.scale);
}

// A required image or font is copied under OUT_DIR/assets/ (its folder relative to the
// application kept, with its @2x and @3x versions) and registered as React Native registers
// assets: `require` gives its number.
const assets = {
  name: "pandrel-assets",
  setup(b) {
    const types = [...imageTypes, ...fontTypes];
    const filter = new RegExp(`\\.(${types.join("|")})$`, "i");
    b.onResolve({ filter }, (args) => {
      const relativePath = args.path.startsWith(".") || isAbsolute(args.path);
      let path;
      try {
        path = relativePath
          ? resolve(args.resolveDir, args.path)
          : createRequire(join(args.resolveDir, "index.js")).resolve(args.path);
      } catch {
        path = "";
      }
      if (path === "" || variants(path).length === 0) {
        return { errors: [{ text: `Could not find the file "${args.path}"` }] };
      }
      return { path, namespace: "asset" };
    });
    b.onLoad({ filter: /.*/, namespace: "asset" }, (args) => {
      const type = extname(args.path).slice(1);
      const name = basename(args.path, extname(args.path));
      const folder = relative(appDir, dirname(args.path)).split(sep).map((s) => (s === ".." ? "__" : s));
      const location = ["assets", ...folder.filter((s) => s !== "")].join("/");
      mkdirSync(join(outDir, location), { recursive: true });
      const found = variants(args.path);
      const hash = createHash("md5");
      for (const { file } of found) {
        hash.update(readFileSync(file));
        copyFileSync(file, join(outDir, location, basename(file)));
        written.add(`${location}/${basename(file)}`);
      }
      const asset = {
        __packager_asset: true,
        httpServerLocation: location,
        name,
        type,
        scales: found.map((v) => v.scale),
        hash: hash.digest("hex"),
      };
      let contents = `const { registerAsset } = require(${JSON.stringify(assetRegistry)});\n`;
      if (fontTypes.includes(type.toLowerCase())) {
        // The family is the file's name, as React Native names a linked font on Android.
        const face = `@font-face { font-family: ${JSON.stringify(name)}; src: url(${JSON.stringify(`${location}/${name}.${type}`)}); }`;
        contents += `const style = document.createElement("style");\nstyle.textContent = ${JSON.stringify(face)};\ndocument.head.appendChild(style);\n`;
      } else {
        // The size in points, from the smallest scale there is.
        const { file, scale } = found[0];
        try {
          const { width, height } = imageSize(readFileSync(file));
          Object.assign(asset, { width: width / scale, height: height / scale });
        } catch (error) {
          return { errors: [{ text: `${file} is not a readable ${type} image: ${error.message}` }] };
        }
      }
      contents += `module.exports = registerAsset(${JSON.stringify(asset)});\n`;
      return { contents, loader: "js", resolveDir: dirname(args.path) };
    });
  },
};

function report(kind, messages) {
  for (const m of messages) {
    const where = m.location
      ? `${relative(process.cwd(), resolve(appDir, m.location.file))}:${m.location.line}:${m.location.column + 1}: `
      : "";
    console.error(`${where}${kind}: ${m.text}`);
    if (m.location?.lineText) console.error(`    ${m.location.lineText}`);
  }
}

// What the last run wrote is listed in OUT_DIR; only that is removed (and the folders of assets it
// leaves empty), so files of anyone else in OUT_DIR stay.
const writtenList = join(outDir, ".pandrel-bundle-files");
const written = new Set(["index.windows.bundle", "index.windows.bundle.map"]);
function removeEarlierOutput() {
  let earlier;
  try {
    earlier = JSON.parse(readFileSync(writtenList, "utf8"));
  } catch {
    return; // no list: nothing of ours is there
  }
  if (!Array.isArray(earlier)) return;
  for (const name of earlier) {
    if (typeof name !== "string" || !name.startsWith("assets/") || name.split("/").includes("..")) continue;
    rmSync(join(outDir, name), { force: true });
    for (let folder = dirname(name); folder !== "." && folder !== ""; folder = dirname(folder)) {
      try {
        rmdirSync(join(outDir, folder));
      } catch {
        break; // not empty: someone else's files are in it
      }
    }
  }
}
const recordWritten = () => writeFileSync(writtenList, `${JSON.stringify([...written].sort(), null, 1)}\n`);
removeEarlierOutput();
mkdirSync(outDir, { recursive: true });
const mode = development ? "development" : "production";
const options = {
  absWorkingDir: appDir,
  entryPoints: [`./${entry}`],
  outfile: join(outDir, "index.windows.bundle"),
  bundle: true,
  format: "iife",
  platform: "browser",
  target: "es2020",
  minify: !development,
  sourcemap: "linked",
  legalComments: "eof",
  jsx: "automatic",
  // React Native sources write JSX in .js files.
  loader: { ".js": "jsx" },
  resolveExtensions: packageExtensions,
  // What React Native's runtime gives every bundle: its build mode, no `process` besides.
  define: {
    "process.env.NODE_ENV": JSON.stringify(mode),
    "process.env": JSON.stringify({ NODE_ENV: mode }),
    __DEV__: String(development),
    global: "globalThis",
  },
  plugins: [pandrelResolve(appDir), assets],
  logLevel: "silent",
};
if (development) await (await import("./dev.mjs")).develop({ options, appDir, outDir, report });
try {
  const result = await buildStrippingFlow(build, options);
  report("warning", result.warnings);
  recordWritten();
} catch (error) {
  recordWritten();
  if (!Array.isArray(error.errors)) throw error;
  report("error", error.errors);
  report("warning", error.warnings ?? []);
  process.exit(1);
}
