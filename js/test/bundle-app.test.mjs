// scripts/bundle-app.sh on small application folders, and the bundles it makes run against the
// host's own prelude (windows/host/runtime/prelude.js) in a context of their own: calls go out as
// the host reads them, answers and events come in as the host delivers them.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { once } from "node:events";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { after, test } from "node:test";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const work = mkdtempSync(join(tmpdir(), "pandrel-bundle-test-"));
after(() => rmSync(work, { recursive: true, force: true }));

let apps = 0;
/** A new folder holding the files. */
function withFiles(files) {
  const folder = join(work, `app${++apps}`);
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(dirname(join(folder, name)), { recursive: true });
    writeFileSync(join(folder, name), text);
  }
  return folder;
}

/**
 * Writes the files into a new folder and bundles its `appFolder` (the folder itself by default)
 * into a folder outside it. `development`: as scripts/dev.sh bundles it, with a program that ends
 * at once, so that the loop ends after its first build.
 */
function bundle(files, appFolder = ".", { development = false } = {}) {
  const app = join(withFiles(files), appFolder);
  const out = join(work, `out${apps}`);
  if (!development) return { app, ...bundleInto(app, out) };
  const run = spawnSync(process.execPath, [join(root, "js", "bundle-app.mjs"), "--development", app, out], {
    encoding: "utf8",
    cwd: app,
    env: { ...process.env, PANDREL_DEV_PROGRAM: "true" },
  });
  return { app, out, status: run.status, stderr: run.stderr };
}

function bundleInto(app, out) {
  const run = spawnSync(join(root, "scripts", "bundle-app.sh"), [app, out], { encoding: "utf8", cwd: app });
  return { out, status: run.status, stderr: run.stderr };
}

/** Both builds: what resolves in the one resolves alike in the other. */
const builds = [
  ["production", { development: false }],
  ["development", { development: true }],
];

/** Runs a bundle after the prelude, as the host's page does; `modules` as the host lists them. */
function runInHost(out, modules = { QuorloBle: ["startScan", "connect"], QuorloPlatform: ["storageGet"] }) {
  const posted = [];
  const context = {
    console,
    queueMicrotask,
    setTimeout,
    URL,
    location: { href: "pandrel://app/" },
    document: { addEventListener() {} },
    addEventListener() {},
    webkit: { messageHandlers: { pandrel: { postMessage: (text) => posted.push(text) } } },
  };
  context.window = context;
  context.globalThis = context;
  vm.createContext(context);
  const prelude = readFileSync(join(root, "windows", "host", "runtime", "prelude.js"), "utf8");
  vm.runInContext(prelude, context)({ token: "T", component: "QuorloQ5", bundle: "index.windows.bundle", modules });
  vm.runInContext(readFileSync(join(out, "index.windows.bundle"), "utf8"), context);
  const host = context.__pandrelHost;
  return {
    context,
    /** The calls sent so far, as [id, module, method, args]. */
    calls: () => posted.filter((m) => m.startsWith("Tc")).flatMap((m) => m.slice(2).split("\n").map((l) => JSON.parse(l))),
    deliver: (...items) => host.deliver(items),
    start: () => context.__fbBatchedBridge.getCallableModule("AppRegistry").runApplication("QuorloQ5", { rootTag: null, initialProps: {} }),
  };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

test("files for Windows are taken first, then those for every native platform, then plain ones", () => {
  const cases = [
    [["Thing.windows.js", "Thing.native.js", "Thing.js"], "windows"],
    [["Thing.native.tsx", "Thing.tsx"], "native"],
    [["Thing.web.js", "Thing.js"], "plain"],
  ];
  for (const [names, expected] of cases) {
    const files = {
      "index.js": 'import { AppRegistry } from "react-native";\nimport which from "./Thing";\nAppRegistry.registerRunnable("QuorloQ5", () => { globalThis.picked = which; });\n',
    };
    for (const name of names) {
      const kind = name.split(".").length === 3 ? name.split(".")[1] : "plain";
      files[name] = `export default ${JSON.stringify(kind)};\n`;
    }
    const built = bundle(files);
    assert.equal(built.status, 0, built.stderr);
    const host = runInHost(built.out);
    host.start();
    assert.equal(host.context.picked, expected, names.join(", "));
  }
});

test("modules through NativeModules and TurboModuleRegistry, events through both emitters", async () => {
  const built = bundle({
    "index.js": `
import { AppRegistry, DeviceEventEmitter, NativeEventEmitter, NativeModules, Platform, TurboModuleRegistry } from "react-native";
const seen = (globalThis.seen = []);
const ble = NativeModules.QuorloBle;
const emitter = new NativeEventEmitter(ble);
const plain = new NativeEventEmitter();
globalThis.api = {
  platform: [Platform.OS, Platform.select({ web: "web", windows: "windows", default: "default" }), Platform.select({ native: "native", default: "default" })],
  same: TurboModuleRegistry.get("QuorloBle") === ble && TurboModuleRegistry.getEnforcing("QuorloPlatform") === NativeModules.QuorloPlatform,
  missing: TurboModuleRegistry.get("Nothing"),
  ui: typeof NativeModules.UIManager,
  enforce: () => TurboModuleRegistry.getEnforcing("Nothing"),
  connect: (id) => ble.connect(id),
  subscriptions: [
    emitter.addListener("onNotify", (e) => seen.push(["module", e.base64])),
    plain.addListener("onNotify", (e) => seen.push(["none", e.base64])),
    DeviceEventEmitter.addListener("onNotify", (e) => seen.push(["device", e.base64])),
  ],
  emitter,
};
AppRegistry.registerRunnable("QuorloQ5", () => { globalThis.started = true; });
`,
    "app.json": '{ "name": "QuorloQ5" }',
    "package.json": '{ "name": "probe", "dependencies": { "react": "19.3.1", "react-native": "*" } }',
  });
  assert.equal(built.status, 0, built.stderr);
  const host = runInHost(built.out);
  const { api } = host.context;
  assert.deepEqual([...api.platform], ["windows", "windows", "native"]);
  assert.equal(api.same, true);
  assert.equal(api.missing, null);
  assert.equal(api.ui, "object");
  assert.throws(() => api.enforce(), /'Nothing' could not be found/);

  const connected = api.connect("C47C8D6A3A7C");
  await flush();
  const [call] = host.calls();
  assert.deepEqual(call.slice(1), ["QuorloBle", "connect", ["C47C8D6A3A7C"]]);
  host.deliver([call[0], true, [true]]);
  assert.equal(await connected, true);

  const notify = (base64) => host.deliver(["RCTDeviceEventEmitter", "onNotify", { channel: "rxtx", base64 }]);
  notify("AQ==");
  assert.deepEqual([...host.context.seen].map((s) => [...s]), [["module", "AQ=="], ["none", "AQ=="], ["device", "AQ=="]]);
  host.context.seen.length = 0;
  api.subscriptions[0].remove();
  notify("Ag==");
  assert.deepEqual([...host.context.seen].map((s) => [...s]), [["none", "Ag=="], ["device", "Ag=="]]);
  host.context.seen.length = 0;
  api.emitter.removeAllListeners("onNotify");
  notify("Aw==");
  assert.equal(host.context.seen.length, 0);

  host.start();
  assert.equal(host.context.started, true);
});

test("an application registered under a name of its own is the one the host starts", () => {
  const built = bundle({
    "index.js": 'import { AppRegistry } from "react-native";\nAppRegistry.registerRunnable("EchoApp", () => { globalThis.started = true; });\n',
  });
  assert.equal(built.status, 0, built.stderr);
  const host = runInHost(built.out);
  host.start();
  assert.equal(host.context.started, true);
});

test("a required image is copied beside the bundle with its scaled versions and registered with its size", () => {
  // PNGs of the given size: signature and IHDR are all a size needs.
  const png = (width, height) => {
    const header = Buffer.from("89504e470d0a1a0a0000000d49484452000000000000000008020000000000000000", "hex");
    header.writeUInt32BE(width, 16);
    header.writeUInt32BE(height, 20);
    return header;
  };
  const cases = [
    [{ "img/dot.png": png(3, 2), "img/dot@2x.png": png(6, 4) }, [1, 2]],
    [{ "img/dot@2x.png": png(6, 4), "img/dot@3x.png": png(9, 6), "img/dots.png": png(1, 1) }, [2, 3]],
  ];
  for (const [images, scales] of cases) {
    const built = bundle({
      "index.js": 'import { AppRegistry, AssetRegistry } from "react-native";\nconst id = require("./img/dot.png");\nglobalThis.asset = AssetRegistry.getAssetByID(id);\nAppRegistry.registerRunnable("QuorloQ5", () => {});\n',
      ...images,
    });
    assert.equal(built.status, 0, built.stderr);
    for (const name of Object.keys(images).filter((n) => !n.includes("dots"))) {
      assert.ok(existsSync(join(built.out, "assets", name)), name);
    }
    assert.ok(!existsSync(join(built.out, "assets", "img", "dots.png")));
    assert.ok(existsSync(join(built.out, "index.windows.bundle.map")));
    const { asset } = runInHost(built.out).context;
    assert.deepEqual(
      { location: asset.httpServerLocation, name: asset.name, type: asset.type, scales: [...asset.scales], width: asset.width, height: asset.height },
      { location: "assets/img", name: "dot", type: "png", scales, width: 3, height: 2 },
    );
  }
});

test("errors name the file and the line", () => {
  const cases = [
    [{ "index.js": 'import { View } from "react-native";\n\nconst x = ;\n' }, /index\.js:3:\d+: error: /],
    [{ "index.js": 'import "./App";\n', "App.tsx": 'import logo from "./missing.png";\nexport default logo;\n' }, /App\.tsx:1:\d+: error: Could not find the file "\.\/missing\.png"/],
    [{ "App.js": "" }, /has no index\.js/],
  ];
  for (const [files, expected] of cases) {
    const built = bundle(files);
    assert.equal(built.status, 1, built.stderr);
    assert.match(built.stderr, expected);
  }
});

test("what bundle-app.sh writes is a production build: React's own, __DEV__ false, no development hooks", () => {
  const built = bundle({
    "index.js": 'import "react";\nimport { AppRegistry } from "react-native";\nAppRegistry.registerRunnable("QuorloQ5", () => { globalThis.seen = { dev: __DEV__, mode: process.env.NODE_ENV }; });\n',
  });
  assert.equal(built.status, 0, built.stderr);
  const sources = JSON.parse(readFileSync(join(built.out, "index.windows.bundle.map"), "utf8")).sources.map((s) => s.split("/").pop());
  assert.ok(sources.includes("react.production.js"), sources.join(", "));
  for (const development of ["react.development.js", "react-dom-client.development.js", "dev-overlay.js"]) {
    assert.ok(!sources.includes(development), development);
  }
  const host = runInHost(built.out);
  host.start();
  assert.deepEqual({ ...host.context.seen }, { dev: false, mode: "production" });
});

/** A package in the application's node_modules: its package.json and files. */
function npmPackage(name, files, manifest = {}) {
  const entries = { [`node_modules/${name}/package.json`]: JSON.stringify({ name, version: "1.0.0", main: "index.js", ...manifest }) };
  for (const [file, text] of Object.entries(files)) entries[`node_modules/${name}/${file}`] = text;
  return entries;
}

const registers = 'AppRegistry.registerRunnable("QuorloQ5", () => {});\n';

test("the application's files resolve for Windows and see windows; its packages' resolve for the web and see web", () => {
  for (const [mode, how] of builds) {
    const built = bundle({
      "index.js": `import { AppRegistry, Platform } from "react-native";
import own from "./Thing";
import pkg from "pkg";
globalThis.seen = { own, ownOS: Platform.OS, ownSelect: Platform.select({ web: "web", windows: "windows" }), ...pkg };
${registers}`,
      "Thing.web.js": 'export default "web";\n',
      "Thing.windows.js": 'export default "windows";\n',
      ...npmPackage("pkg", {
        "index.js": 'export { default } from "./lib/pick";\n',
        "lib/pick.js": 'export default { file: "plain" };\n',
        "lib/pick.native.js": 'export default { file: "native" };\n',
        "lib/pick.windows.js": 'export default { file: "windows" };\n',
        "lib/pick.web.js": `import { Platform } from "react-native";
export default { file: "web", os: Platform.OS, select: Platform.select({ web: "web", windows: "windows", default: "default" }) };
`,
      }),
    }, ".", how);
    assert.equal(built.status, 0, `${mode}: ${built.stderr}`);
    assert.deepEqual({ ...runInHost(built.out).context.seen }, { own: "windows", ownOS: "windows", ownSelect: "windows", file: "web", os: "web", select: "web" }, mode);
  }
});

test("a package's file written in Flow is stripped of its types; the rest are read as they are", () => {
  for (const [mode, how] of builds) {
    const built = bundle({
      "index.js": `import { AppRegistry } from "react-native";\nimport { twice, plain } from "flowy";\nglobalThis.seen = [twice(21), plain];\n${registers}`,
      ...npmPackage("flowy", {
        "index.js": `/**
 * @flow strict
 */
import type { Node } from "react";
import { plain } from "./plain";
export type Count = number;
export function twice(n: Count): Count {
  return (n * 2: number);
}
export { plain };
`,
        // Angle brackets a Flow pass would take for types: JSX in a plain file.
        "plain.js": 'const id = (x) => x;\nexport const plain = id(1) < 2 && <b>ok</b> ? "plain" : "";\n',
      }),
    }, ".", how);
    assert.equal(built.status, 0, `${mode}: ${built.stderr}`);
    assert.doesNotMatch(built.stderr, /error/, mode);
    assert.deepEqual([...runInHost(built.out).context.seen], [42, "plain"], mode);
  }
});

test("React Native's names and deep imports react-native-web lacks are there; those that cannot work throw when used", () => {
  for (const [mode, how] of builds) {
    const built = bundle({
      "index.js": `import { AppRegistry } from "react-native";\nimport probe from "natives";\nglobalThis.probe = probe;\n${registers}`,
      ...npmPackage("natives", {
        "index.js": `import { codegenNativeComponent, PlatformColor, useAnimatedValue, DevSettings, NativeAppEventEmitter, DeviceEventEmitter } from "react-native";
import AppContainer from "react-native/Libraries/ReactNative/AppContainer";
import codegen from "react-native/Libraries/Utilities/codegenNativeComponent";
let fallback;
try {
  fallback = require("react-native/Libraries/Renderer/shims/ReactNative");
} catch (error) {
  fallback = error.message;
}
let again;
try {
  again = require("react-native/Libraries/Renderer/shims/ReactNative").render;
} catch (error) {
  again = "caught";
}
let optional;
try {
  optional = require("not-installed");
} catch {
  optional = "absent";
}
export default {
  component: typeof codegenNativeComponent("RNSomething"),
  same: codegen === codegenNativeComponent,
  container: typeof AppContainer,
  hook: typeof useAnimatedValue,
  menu: typeof DevSettings.addMenuItem,
  emitter: NativeAppEventEmitter === DeviceEventEmitter,
  fallback,
  again,
  optional,
  color: () => PlatformColor("systemBlue"),
};
`,
      }),
    }, ".", how);
    assert.equal(built.status, 0, `${mode}: ${built.stderr}`);
    const warnings = built.stderr.match(/warning: .*react-native\/Libraries\/Renderer\/shims\/ReactNative/g) ?? [];
    assert.equal(warnings.length, 1, `${mode}: ${built.stderr}`);
    const { probe } = runInHost(built.out).context;
    assert.deepEqual(
      { ...probe, color: undefined },
      {
        component: "object",
        same: true,
        container: "object",
        hook: "function",
        menu: "function",
        emitter: true,
        fallback: '"react-native/Libraries/Renderer/shims/ReactNative" is not available in Pandrel, which draws with the DOM (react-native-web)',
        again: "caught",
        optional: "absent",
        color: undefined,
      },
      mode,
    );
    assert.throws(() => probe.color(), /PlatformColor is not available in Pandrel, which draws with the DOM/);
  }
});

test("the application's sources come only from its folder and the node_modules folders it reaches", () => {
  mkdirSync(join(work, "elsewhere"), { recursive: true });
  writeFileSync(join(work, "elsewhere", "secret"), "top secret line\n");
  writeFileSync(join(work, "elsewhere", "secret.js"), 'export default "secret";\n');
  const refused = [
    ["an absolute path", { "index.js": `import "${join(work, "elsewhere", "secret")}";\n` }, "index.js"],
    ["a path up and out", { "index.js": 'import "./App";\n', "App.js": 'import s from "../elsewhere/secret.js";\nexport default s;\n' }, "App.js"],
    ["a tsconfig path out", {
      "index.js": 'import s from "@out/secret";\nexport default s;\n',
      "tsconfig.json": JSON.stringify({ compilerOptions: { baseUrl: ".", paths: { "@out/*": ["../elsewhere/*"] } } }),
    }, "index.js"],
  ];
  for (const [what, files, importer] of refused) {
    for (const [mode, how] of builds) {
      const built = bundle(files, ".", how);
      // The development loop shows a failed build over the window and goes on.
      assert.equal(built.status, how.development ? 0 : 1, `${what}, ${mode}: ${built.stderr}`);
      assert.match(built.stderr, new RegExp(`${importer}:1:\\d+: error: ".*secret(\\.js)?" in .*${importer} leads out of the application`), `${what}, ${mode}`);
      assert.doesNotMatch(built.stderr, /top secret line/, `${what}, ${mode}`);
      if (how.development) assert.doesNotMatch(readFileSync(join(built.out, "index.windows.bundle"), "utf8"), /top secret line/, `${what}, ${mode}`);
    }
  }

  // Links out: an imported file, and the entry itself.
  const linked = bundle({ "index.js": 'import s from "./linked.js";\nexport default s;\n' });
  assert.equal(linked.status, 1);
  symlinkSync(join(work, "elsewhere", "secret.js"), join(linked.app, "linked.js"));
  const entry = bundle({ "App.js": "" });
  symlinkSync(join(work, "elsewhere", "secret.js"), join(entry.app, "index.js"));
  for (const [app, expected] of [[linked.app, /"\.\/linked\.js" in .*index\.js leads out of the application/], [entry.app, /"\.\/index\.js" in .* leads out of the application/]]) {
    const viaLink = spawnSync(join(root, "scripts", "bundle-app.sh"), [app, `${app}-out`], { encoding: "utf8" });
    assert.equal(viaLink.status, 1, viaLink.stderr);
    assert.match(viaLink.stderr, expected);
  }

  // A workspace's packages sit in the node_modules of a folder above the application.
  const monorepo = bundle(
    {
      "packages/app/index.js": `import { AppRegistry } from "react-native";\nimport shared from "shared";\nglobalThis.shared = shared;\n${registers}`,
      "node_modules/shared/package.json": '{ "name": "shared", "main": "index.js" }',
      "node_modules/shared/index.js": 'export default "from the parent";\n',
    },
    "packages/app",
  );
  assert.equal(monorepo.status, 0, monorepo.stderr);
  assert.equal(runInHost(monorepo.out).context.shared, "from the parent");
});

test("an application aliases a module to a file of its own, for its code and its packages", () => {
  for (const [mode, how] of builds) {
    const built = bundle({
      "package.json": JSON.stringify({ name: "aliased", pandrel: { alias: { "native-only": "./shims/native-only.js", "react-native-thing": "./shims/thing" } } }),
      "index.js": `import { AppRegistry } from "react-native";\nimport value from "native-only";\nimport user from "user";\nimport deep from "react-native-thing/sub";\nglobalThis.seen = [value, user, deep];\n${registers}`,
      "shims/native-only.js": 'export default "shimmed";\n',
      "shims/thing/sub.js": 'export default "sub";\n',
      ...npmPackage("user", { "index.js": 'export { default } from "native-only";\n' }),
    }, ".", how);
    assert.equal(built.status, 0, `${mode}: ${built.stderr}`);
    assert.deepEqual([...runInHost(built.out).context.seen], ["shimmed", "shimmed", "sub"], mode);
  }

  const broken = bundle({ "package.json": JSON.stringify({ pandrel: { alias: { x: 3 } } }), "index.js": "" });
  assert.equal(broken.status, 1);
  assert.match(broken.stderr, /"pandrel": \{"alias"\} maps module names to files of the application/);
});

const withImage = {
  "index.js": 'import { AppRegistry } from "react-native";\nrequire("./assets/logo.png");\nAppRegistry.registerRunnable("QuorloQ5", () => {});\n',
  "assets/logo.png": Buffer.from("89504e470d0a1a0a0000000d4948445200000001000000010802000000", "hex"),
};

test("an OUT_DIR that is, contains or lies inside APP_DIR is refused and the application keeps its files", () => {
  const built = bundle(withImage);
  assert.equal(built.status, 0, built.stderr);
  const { app } = built;
  symlinkSync(app, join(work, "link-to-app"));
  const cases = [app, join(app, "dist"), join(app, "assets"), join(work, "link-to-app", "out"), work, join(app, "..")];
  for (const out of cases) {
    const run = bundleInto(app, out);
    assert.equal(run.status, 1, out);
    assert.match(run.stderr, /OUT_DIR .* is, contains or lies inside APP_DIR/, out);
    assert.ok(existsSync(join(app, "assets", "logo.png")), out);
    assert.ok(!existsSync(join(app, "index.windows.bundle")), out);
  }
});

test("a new bundle removes only the assets the last one wrote, never other files in OUT_DIR", () => {
  const built = bundle(withImage);
  assert.equal(built.status, 0, built.stderr);
  const { app, out } = built;
  assert.ok(existsSync(join(out, "assets", "assets", "logo.png")));
  writeFileSync(join(out, "assets", "mine.txt"), "not the bundler's");
  mkdirSync(join(out, "assets", "kept"));
  writeFileSync(join(out, "assets", "kept", "note.txt"), "mine too");
  writeFileSync(join(app, "index.js"), 'import { AppRegistry } from "react-native";\nAppRegistry.registerRunnable("QuorloQ5", () => {});\n');
  const again = bundleInto(app, out);
  assert.equal(again.status, 0, again.stderr);
  assert.ok(!existsSync(join(out, "assets", "assets")), "the asset no longer required is gone");
  assert.equal(readFileSync(join(out, "assets", "mine.txt"), "utf8"), "not the bundler's");
  assert.equal(readFileSync(join(out, "assets", "kept", "note.txt"), "utf8"), "mine too");
  // An OUT_DIR the bundler never wrote to loses nothing either.
  const foreign = join(work, "foreign");
  mkdirSync(join(foreign, "assets"), { recursive: true });
  writeFileSync(join(foreign, "assets", "keep.png"), "x");
  assert.equal(bundleInto(app, foreign).status, 0);
  assert.ok(existsSync(join(foreign, "assets", "keep.png")));
});

test("the development loop reads the aliases again when package.json is saved", async () => {
  const manifest = (target) => JSON.stringify({ pandrel: { alias: { "native-only": target } } });
  const index = `import { AppRegistry } from "react-native";\nimport value from "native-only";\nglobalThis.seen = value;\n${registers}`;
  const app = withFiles({
    "package.json": manifest("./shims/first.js"),
    "index.js": index,
    "shims/first.js": 'export default "first";\n',
    "shims/second.js": 'export default "second";\n',
  });
  // The program the loop starts: it says that it runs, then echoes each line the loop sends it.
  const program = join(work, `program${apps}.sh`);
  writeFileSync(program, '#!/bin/sh\necho started\nwhile read -r line; do echo "$line"; done\n', { mode: 0o755 });
  const out = join(work, `out${apps}`);
  const loop = spawn(process.execPath, [join(root, "js", "bundle-app.mjs"), "--development", app, out], {
    cwd: app,
    env: { ...process.env, PANDREL_DEV_PROGRAM: program },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const exited = once(loop, "exit");
  let stderr = "";
  loop.stderr.on("data", (data) => (stderr += data));
  const lines = createInterface({ input: loop.stdout })[Symbol.asyncIterator]();
  const next = async () => (await lines.next()).value;
  try {
    assert.equal(await next(), "started", stderr);
    assert.equal(runInHost(out).context.seen, "first");
    writeFileSync(join(app, "package.json"), manifest("./shims/second.js"));
    // A save of the index as well, which reloads whatever the aliases do (its text is in the map).
    writeFileSync(join(app, "index.js"), `// saved again\n${index}`);
    assert.equal(await next(), "reload", stderr);
    assert.equal(runInHost(out).context.seen, "second", stderr);
  } finally {
    loop.kill("SIGTERM");
    await exited;
  }
});
