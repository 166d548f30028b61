// `react-native` as Pandrel offers it: React Native's own published types (the `react-native`
// package, a development dependency of js/), with what is Pandrel's added: the host's modules,
// their events and payloads (types/), Platform as the application's code sees it, and what
// react-native-web gives beyond React Native. An application maps "react-native" here in its
// tsconfig.json "paths".
import type { IEventEmitter, TurboModule } from "../node_modules/react-native/types_generated/index";
import { NativeEventEmitter as ReactNativeEventEmitter } from "../node_modules/react-native/types_generated/index";
import type { QuorloBle, QuorloBleEventName, QuorloBleEvents } from "./types/quorlo-ble";
import type { QuorloPlatform } from "./types/quorlo-platform";

export * from "../node_modules/react-native/types_generated/index";
export type * from "./types/quorlo-ble";
export type * from "./types/quorlo-platform";
export type { ModuleError } from "./types/host";

// --- the host ---

/** The modules the host registers, beside react-native-web's own. */
export interface NativeModulesStatic {
  QuorloBle: QuorloBle;
  QuorloPlatform: QuorloPlatform;
  [name: string]: any;
}
export const NativeModules: NativeModulesStatic;

export interface HostModules {
  QuorloBle: QuorloBle;
  QuorloPlatform: QuorloPlatform;
}
export const TurboModuleRegistry: {
  /** The module, or null when the host has none of that name. */
  get<K extends keyof HostModules>(name: K): HostModules[K] | null;
  get<T extends TurboModule = TurboModule>(name: string): T | null;
  /** The module; throws when the host has none of that name. */
  getEnforcing<K extends keyof HostModules>(name: K): HostModules[K];
  getEnforcing<T extends TurboModule = TurboModule>(name: string): T;
};

/** Events by name with their arguments: the host's with their payloads, any other name untyped. */
export type HostEvents = { [E in QuorloBleEventName]: [QuorloBleEvents[E]] } & { [name: string]: any[] };

/** React Native's, with the host's events typed by name. */
export declare class NativeEventEmitter<
  TEventToArgsMap extends Readonly<Record<string, ReadonlyArray<Object>>> = HostEvents,
> extends ReactNativeEventEmitter<TEventToArgsMap> {
  /** With a native module or none: either way it hears every event the host delivers. */
  constructor(nativeModule?: object | null);
}
export const DeviceEventEmitter: IEventEmitter<HostEvents>;

export const Platform: {
  /** "windows": see the package's README. */
  OS: "windows";
  Version: string;
  isTesting: boolean;
  /** Takes `windows`, then `native`, then `default`. */
  select<T>(choices: { windows?: T; native?: T; default?: T; [platform: string]: T | undefined }): T;
};

// --- what react-native-web gives beyond React Native ---

declare module "../node_modules/react-native/types_generated/Libraries/Components/Pressable/Pressable" {
  /** react-native-web reports all three, on every platform Pandrel runs on. */
  interface PressableStateCallbackType {
    readonly hovered: boolean;
    readonly focused: boolean;
  }
}
declare module "../node_modules/react-native/types_generated/Libraries/Components/TextInput/TextInput.flow" {
  interface TextInputProps {
    /** Whether Enter takes the focus away (react-native-web keeps this older name). */
    readonly blurOnSubmit?: boolean;
  }
}
declare module "../node_modules/react-native/types_generated/Libraries/StyleSheet/StyleSheetTypes" {
  interface TextStyle {
    /** CSS white-space, which react-native-web passes to the page. */
    readonly whiteSpace?: "normal" | "nowrap" | "pre" | "pre-wrap" | "pre-line" | "break-spaces";
  }
}

/** What a ScrollView's ref holds in react-native-web (React Native's types say ScrollViewInstance). */
export interface ScrollViewHandle {
  scrollTo(options: { x?: number; y?: number; animated?: boolean }): void;
  scrollToEnd(options?: { animated?: boolean }): void;
  /** The scrolled element itself. */
  getScrollableNode(): HTMLElement;
}
