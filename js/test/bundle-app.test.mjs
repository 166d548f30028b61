// scripts/bundle-app.sh on small application folders, and the bundles it makes run against the
// host's own prelude (windows/host/runtime/prelude.js) in a context of their own: calls go out as
// the host reads them, answers and events come in as the host delivers them.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, test } from "node:test";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const work = mkdtempSync(join(tmpdir(), "pandrel-bundle-test-"));
after(() => rmSync(work, { recursive: true, force: true }));

let apps = 0;
/** Writes the files into a new application folder and bundles it. */
function bundle(files) {
  const app = join(work, `app${++apps}`);
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(dirname(join(app, name)), { recursive: true });
    writeFileSync(join(app, name), text);
  }
  const out = join(work, `out${apps}`);
  return { app, ...bundleInto(app, out) };
}

function bundleInto(app, out) {
  const run = spawnSync(join(root, "scripts", "bundle-app.sh"), [app, out], { encoding: "utf8", cwd: app });
  return { out, status: run.status, stderr: run.stderr };
}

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
    [{ "index.js": '\nimport "react-native/Libraries/Core/InitializeCore";\n' }, /index\.js:2:\d+: error: "react-native\/Libraries\/Core\/InitializeCore" is not available in Pandrel/],
    [{ "index.js": 'import "./App";\n', "App.tsx": 'import logo from "./missing.png";\nexport default logo;\n' }, /App\.tsx:1:\d+: error: Could not find the file "\.\/missing\.png"/],
    [{ "App.js": "" }, /has no index\.js/],
  ];
  for (const [files, expected] of cases) {
    const built = bundle(files);
    assert.equal(built.status, 1, built.stderr);
    assert.match(built.stderr, expected);
  }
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

