// `react-native` for Pandrel: react-native-web, with the host's native modules, its events and its
// start wired in where React Native has them. The host's side is a set of globals its prelude
// defines before the bundle runs (nativeModuleProxy, __turboModuleProxy, __fbBatchedBridge);
// applications only see what this module exports.
import {
  AppRegistry,
  DeviceEventEmitter,
  NativeModules as webNativeModules,
  Platform as webPlatform,
} from "react-native-web";

export * from "react-native-web";
export * from "./missing.js";

const hostModules = globalThis.nativeModuleProxy ?? {};
const bridge = globalThis.__fbBatchedBridge;

/** react-native-web's own modules (UIManager) and every module the host registered. */
export const NativeModules = { ...webNativeModules, ...hostModules };

function lookUp(name) {
  const module = globalThis.__turboModuleProxy?.(name) ?? hostModules[name];
  return module ?? null;
}

export const TurboModuleRegistry = Object.freeze({
  get: lookUp,
  getEnforcing(name) {
    const module = lookUp(name);
    if (module === null) {
      throw new Error(
        `TurboModuleRegistry.getEnforcing(...): '${name}' could not be found. ` +
          "Verify that a module by this name is registered in the native binary.",
      );
    }
    return module;
  },
});

// An application written for Windows runs its Windows paths: the modules it talks to are the
// ones a Windows host offers. See README.md for why "windows" and not "web".
export const Platform = Object.freeze({
  OS: "windows",
  get Version() {
    return webPlatform.Version;
  },
  get isTesting() {
    return webPlatform.isTesting;
  },
  select(choices) {
    if ("windows" in choices) return choices.windows;
    if ("native" in choices) return choices.native;
    return choices.default;
  },
});

// The host delivers every event through the callable module "RCTDeviceEventEmitter": that is
// react-native-web's DeviceEventEmitter, which its NativeEventEmitter listens to as well.
// The host starts the application through the callable module "AppRegistry".
function runApplication(appKey, parameters) {
  const keys = AppRegistry.getAppKeys();
  // An application registered under a name of its own (app.json) is still the one to start.
  const key = !keys.includes(appKey) && keys.length === 1 ? keys[0] : appKey;
  AppRegistry.runApplication(key, parameters);
}

if (bridge) {
  bridge.registerCallableModule("RCTDeviceEventEmitter", DeviceEventEmitter);
  bridge.registerCallableModule("AppRegistry", { runApplication });
} else if (typeof document !== "undefined") {
  // Outside the host (a plain browser page, for a look at the layout) the page starts itself.
  window.addEventListener("load", () =>
    runApplication("QuorloQ5", { rootTag: document.getElementById("root"), initialProps: {} }),
  );
}
