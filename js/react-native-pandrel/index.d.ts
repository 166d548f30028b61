// `react-native` as Pandrel offers it: the host's modules and events typed, and the usual
// components declared loosely (react-native-web ships no declarations of its own).
// An application maps "react-native" here in its tsconfig.json "paths".
import type { ComponentType, ReactElement, ReactNode, Ref } from "react";
import type { QuorloBle, QuorloBleEventName, QuorloBleEvents } from "./types/quorlo-ble";
import type { QuorloPlatform } from "./types/quorlo-platform";

export type * from "./types/quorlo-ble";
export type * from "./types/quorlo-platform";
export type { ModuleError } from "./types/host";

// --- the host ---

/** The modules the host registers, beside react-native-web's own. */
export interface NativeModulesStatic {
  QuorloBle: QuorloBle;
  QuorloPlatform: QuorloPlatform;
  [name: string]: unknown;
}
export const NativeModules: NativeModulesStatic;

/** What a module's declaration extends, for `TurboModuleRegistry.get<Module>(name)`. */
export interface TurboModule {}

export interface HostModules {
  QuorloBle: QuorloBle;
  QuorloPlatform: QuorloPlatform;
}
export const TurboModuleRegistry: {
  /** The module, or null when the host has none of that name. */
  get<K extends keyof HostModules>(name: K): HostModules[K] | null;
  get<T = unknown>(name: string): T | null;
  /** The module; throws when the host has none of that name. */
  getEnforcing<K extends keyof HostModules>(name: K): HostModules[K];
  getEnforcing<T = unknown>(name: string): T;
};

export interface EmitterSubscription {
  remove(): void;
}
export type EventSubscription = EmitterSubscription;

/** Events of the host's modules by name; any other name is a plain string with unknown payloads. */
type Payload<E extends string> = E extends QuorloBleEventName ? QuorloBleEvents[E] : unknown;

interface EventEmitter {
  addListener<E extends string>(eventType: E, listener: (payload: Payload<E>) => void, context?: unknown): EmitterSubscription;
  emit(eventType: string, ...args: unknown[]): void;
  removeAllListeners(eventType?: string): void;
  listenerCount(eventType: string): number;
}
export const DeviceEventEmitter: EventEmitter;
export class NativeEventEmitter implements EventEmitter {
  constructor(nativeModule?: object | null);
  addListener<E extends string>(eventType: E, listener: (payload: Payload<E>) => void, context?: unknown): EmitterSubscription;
  emit(eventType: string, ...args: unknown[]): void;
  /** Takes the event's name, as React Native's does. */
  removeAllListeners(eventType: string): void;
  listenerCount(eventType: string): number;
}

export const AppRegistry: {
  registerComponent(appKey: string, getComponent: () => ComponentType<any>): string;
  runApplication(appKey: string, parameters: { rootTag: Element | null; initialProps: object }): void;
  getAppKeys(): string[];
};

export const Platform: {
  /** "windows": see the package's README. */
  OS: "windows";
  Version: string;
  isTesting: boolean;
  /** Takes `windows`, then `native`, then `default`. */
  select<T>(choices: { windows?: T; native?: T; default?: T; [platform: string]: T | undefined }): T;
};

// --- components and APIs, loosely ---

type StyleValue = string | number | undefined | null | object;
export interface Style {
  [property: string]: StyleValue;
}
export type StyleProp<T = Style> = T | false | null | undefined | ReadonlyArray<StyleProp<T>>;

export interface LayoutEvent {
  nativeEvent: { layout: { x: number; y: number; width: number; height: number } };
}

export interface ViewProps {
  style?: StyleProp;
  children?: ReactNode;
  testID?: string;
  nativeID?: string;
  accessible?: boolean;
  accessibilityLabel?: string;
  accessibilityRole?: string;
  pointerEvents?: "auto" | "none" | "box-none" | "box-only";
  onLayout?: (event: LayoutEvent) => void;
  ref?: Ref<any>;
}
export const View: ComponentType<ViewProps>;
export const SafeAreaView: ComponentType<ViewProps>;
export const KeyboardAvoidingView: ComponentType<ViewProps & { behavior?: "height" | "position" | "padding" }>;

export interface TextProps extends ViewProps {
  numberOfLines?: number;
  selectable?: boolean;
  onPress?: () => void;
}
export const Text: ComponentType<TextProps>;

export interface TextInputProps extends ViewProps {
  value?: string;
  defaultValue?: string;
  onChangeText?: (text: string) => void;
  onSubmitEditing?: (event: { nativeEvent: { text: string } }) => void;
  onBlur?: () => void;
  onFocus?: () => void;
  onKeyPress?: (event: { nativeEvent: { key: string }; preventDefault(): void }) => void;
  blurOnSubmit?: boolean;
  submitBehavior?: "submit" | "blurAndSubmit" | "newline";
  placeholder?: string;
  placeholderTextColor?: string;
  multiline?: boolean;
  editable?: boolean;
  autoFocus?: boolean;
  autoCapitalize?: "none" | "sentences" | "words" | "characters";
  autoCorrect?: boolean;
  secureTextEntry?: boolean;
  keyboardType?: string;
  inputMode?: "none" | "text" | "decimal" | "numeric" | "tel" | "search" | "email" | "url";
  maxLength?: number;
}
export const TextInput: ComponentType<TextInputProps>;

/** react-native-web reports all three, on every platform Pandrel runs on. */
export interface PressableState {
  pressed: boolean;
  hovered: boolean;
  focused: boolean;
}
export interface PressableProps extends Omit<ViewProps, "style" | "children"> {
  onPress?: () => void;
  onLongPress?: () => void;
  disabled?: boolean;
  style?: StyleProp | ((state: PressableState) => StyleProp);
  children?: ReactNode | ((state: PressableState) => ReactNode);
}
export const Pressable: ComponentType<PressableProps>;

export interface TouchableProps extends ViewProps {
  onPress?: () => void;
  onLongPress?: () => void;
  disabled?: boolean;
  activeOpacity?: number;
}
export const TouchableOpacity: ComponentType<TouchableProps>;
export const TouchableHighlight: ComponentType<TouchableProps & { underlayColor?: string }>;
export const TouchableWithoutFeedback: ComponentType<TouchableProps>;

export const Button: ComponentType<{
  title: string;
  onPress?: () => void;
  disabled?: boolean;
  color?: string;
  testID?: string;
  accessibilityLabel?: string;
}>;

/** What a ScrollView's ref holds. */
export interface ScrollViewHandle {
  scrollTo(options: { x?: number; y?: number; animated?: boolean }): void;
  scrollToEnd(options?: { animated?: boolean }): void;
  /** The scrolled element itself. */
  getScrollableNode(): HTMLElement;
}

export interface ScrollViewProps extends Omit<ViewProps, "ref"> {
  ref?: Ref<ScrollViewHandle>;
  contentContainerStyle?: StyleProp;
  horizontal?: boolean;
  onScroll?: (event: { nativeEvent: { contentOffset: { x: number; y: number } } }) => void;
  scrollEventThrottle?: number;
  onContentSizeChange?: (width: number, height: number) => void;
}
export const ScrollView: ComponentType<ScrollViewProps>;

export interface ListRenderItemInfo<T> {
  item: T;
  index: number;
}
export interface FlatListProps<T> extends Omit<ScrollViewProps, "ref"> {
  ref?: Ref<any>;
  data: ReadonlyArray<T> | null | undefined;
  renderItem: (info: ListRenderItemInfo<T>) => ReactElement | null;
  keyExtractor?: (item: T, index: number) => string;
  extraData?: unknown;
  ItemSeparatorComponent?: ComponentType<any> | null;
  ListEmptyComponent?: ComponentType<any> | ReactElement | null;
  ListHeaderComponent?: ComponentType<any> | ReactElement | null;
  ListFooterComponent?: ComponentType<any> | ReactElement | null;
  inverted?: boolean;
}
export function FlatList<T>(props: FlatListProps<T>): ReactElement | null;

export const Switch: ComponentType<ViewProps & { value?: boolean; onValueChange?: (value: boolean) => void; disabled?: boolean }>;
export const ActivityIndicator: ComponentType<ViewProps & { animating?: boolean; size?: "small" | "large" | number; color?: string }>;

/** `source`: a required image (its asset number) or `{uri}`. */
export const Image: ComponentType<ViewProps & { source: number | { uri: string; width?: number; height?: number }; resizeMode?: string }>;

export const StyleSheet: {
  create<T extends { [name: string]: Style }>(styles: T): T;
  flatten(style: StyleProp): Style;
  hairlineWidth: number;
  absoluteFill: Style;
  absoluteFillObject: Style;
};

export const Dimensions: {
  get(dimension: "window" | "screen"): { width: number; height: number; scale: number; fontScale: number };
};
export function useWindowDimensions(): { width: number; height: number; scale: number; fontScale: number };
export function useColorScheme(): "light" | "dark" | null;
