// What the Pandrel host gives a bundle: the native modules, the callable-module bridge and the
// shape of a rejection.
import type { QuorloBle, QuorloBleEventName, QuorloBleEvents } from "./quorlo-ble";
import type { QuorloPlatform } from "./quorlo-platform";

/** A rejection of a module method. */
export interface ModuleError extends Error {
  /** "EUNSPECIFIED" for every rejection of both modules. */
  code: "EUNSPECIFIED";
  message: string;
  userInfo: null;
}

export interface NativeModules {
  QuorloBle: QuorloBle;
  QuorloPlatform: QuorloPlatform;
}

export interface EventSubscription {
  remove(): void;
}

/** The callable module "RCTDeviceEventEmitter", through which the modules' events arrive. */
export interface DeviceEventEmitter {
  addListener<K extends QuorloBleEventName>(
    eventName: K,
    listener: (payload: QuorloBleEvents[K]) => void,
  ): EventSubscription;
}

/** The host calls runApplication(appKey, {rootTag, initialProps: {}}) once the bundle has run. */
export interface CallableAppRegistry {
  runApplication(appKey: string, parameters: { rootTag: Element | null; initialProps: object }): void;
}

export interface BatchedBridge {
  registerCallableModule(name: "AppRegistry", module: CallableAppRegistry): void;
  registerCallableModule(name: string, module: object): void;
  getCallableModule(name: "RCTDeviceEventEmitter"): DeviceEventEmitter | undefined;
  getCallableModule(name: string): object | undefined;
}

declare global {
  // Absent outside the host (for example when the bundle is opened in a plain browser).
  var nativeModuleProxy: Partial<NativeModules> | undefined;
  var __turboModuleProxy: (<K extends keyof NativeModules>(name: K) => NativeModules[K] | null) | undefined;
  var __fbBatchedBridge: BatchedBridge | undefined;
}
