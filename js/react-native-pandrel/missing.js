// The names of React Native's main export that react-native-web has no counterpart for. Packages
// import them on paths they may never take, so each is present: what can work here works, and
// what needs a native view or another platform's service throws a clear error when it is used.
import { createContext, forwardRef, useRef } from "react";
import { Animated, DeviceEventEmitter } from "react-native-web";

/** The error for a name that needs React Native's native side. */
function notInPandrel(name) {
  return new Error(`${name} is not available in Pandrel, which draws with the DOM (react-native-web)`);
}

/** A component that says so when it is drawn. */
function nativeComponent(name) {
  const component = forwardRef(() => {
    throw notInPandrel(`The native component "${name}"`);
  });
  component.displayName = name;
  return component;
}

/** An API whose every method says so when called. */
function nativeApi(name) {
  return new Proxy(
    {},
    {
      get(_, key) {
        if (typeof key !== "string" || key === "then") return undefined;
        return () => {
          throw notInPandrel(`${name}.${key}`);
        };
      },
    },
  );
}

function unavailable(name) {
  return () => {
    throw notInPandrel(name);
  };
}

export const codegenNativeComponent = (name) => nativeComponent(name);
export const requireNativeComponent = (name) => nativeComponent(name);
export function codegenNativeCommands({ supportedCommands = [] } = {}) {
  return Object.fromEntries(supportedCommands.map((c) => [c, unavailable(`The native command "${c}"`)]));
}

export function useAnimatedValue(initialValue, config) {
  const ref = useRef(null);
  if (ref.current === null) ref.current = new Animated.Value(initialValue, config);
  return ref.current;
}

export const PlatformColor = unavailable("PlatformColor");
export const DynamicColorIOS = unavailable("DynamicColorIOS");
export const usePressability = unavailable("usePressability");

export const NativeAppEventEmitter = DeviceEventEmitter;
export const RootTagContext = createContext(0);
export const unstable_batchedUpdates = (callback, argument) => callback(argument);

export function registerCallableModule(name, module) {
  const bridge = globalThis.__fbBatchedBridge;
  if (!bridge) throw notInPandrel("registerCallableModule outside the host");
  bridge.registerCallableModule(name, typeof module === "function" ? module() : module);
}

export const Systrace = Object.freeze({
  isEnabled: () => false,
  beginEvent() {},
  endEvent() {},
  beginAsyncEvent: () => 0,
  endAsyncEvent() {},
  counterEvent() {},
});

export const UTFSequence = Object.freeze({
  BOM: "\ufeff",
  BULLET: "\u2022",
  BULLET_SP: "\u00A0\u2022\u00A0",
  MIDDOT: "\u00B7",
  MIDDOT_SP: "\u00A0\u00B7\u00A0",
  MIDDOT_KATAKANA: "\u30FB",
  MDASH: "\u2014",
  MDASH_SP: "\u00A0\u2014\u00A0",
  NDASH: "\u2013",
  NDASH_SP: "\u00A0\u2013\u00A0",
  NEWLINE: "\n",
  NBSP: "\u00A0",
  PIZZA: "\uD83C\uDF55",
  TRIANGLE_LEFT: "\u25C0",
  TRIANGLE_RIGHT: "\u25B6",
});

export const DevSettings = Object.freeze({ addMenuItem() {}, reload: unavailable("DevSettings.reload") });
export const DevMenu = nativeApi("DevMenu");
export const DeviceInfo = nativeApi("DeviceInfo");
export const Networking = nativeApi("Networking");
export const Settings = nativeApi("Settings");
export const ActionSheetIOS = nativeApi("ActionSheetIOS");
export const PushNotificationIOS = nativeApi("PushNotificationIOS");
export const ToastAndroid = nativeApi("ToastAndroid");
export const PermissionsAndroid = nativeApi("PermissionsAndroid");
export const NativeDialogManagerAndroid = nativeApi("NativeDialogManagerAndroid");

export const DrawerLayoutAndroid = nativeComponent("DrawerLayoutAndroid");
export const ProgressBarAndroid = nativeComponent("ProgressBarAndroid");
export const unstable_VirtualView = nativeComponent("VirtualView");
export const experimental_LayoutConformance = ({ children }) => children;
