// Compiled by `tsc --noEmit` only: the host's modules and events are typed through "react-native".
import { DeviceEventEmitter, NativeEventEmitter, NativeModules, Platform, TurboModuleRegistry } from "react-native";
import type { ConnectionStateEvent, QuorloBle } from "react-native";

export async function typed(): Promise<boolean> {
  const ble: QuorloBle | null = TurboModuleRegistry.get("QuorloBle");
  const platform = TurboModuleRegistry.getEnforcing("QuorloPlatform");
  // @ts-expect-error a stored value may be missing
  (await platform.storageGet("key")).trim();
  // @ts-expect-error the id is text
  await NativeModules.QuorloBle.connect(0x3a7c);
  new NativeEventEmitter(NativeModules.QuorloBle).addListener("onNotify", (event) => {
    // @ts-expect-error channels are "rxtx", "ota" and "battery"
    if (event.channel === "battery-level") return;
  });
  DeviceEventEmitter.addListener("onConnectionState", (event: ConnectionStateEvent) => event.name);
  // @ts-expect-error rssi is a number
  DeviceEventEmitter.addListener("onScanResult", (event) => event.rssi.toUpperCase());
  const os: "windows" = Platform.OS;
  return os === Platform.select({ windows: "windows", default: "other" }) && ble !== null && (await NativeModules.QuorloBle.connect("C47C8D6A3A7C"));
}

// React Native's own types, as packages' typings import them, with react-native-web's extras merged in.
import { Animated, Easing, type ColorValue, type GestureResponderEvent, type PressableStateCallbackType, type StyleProp, type TextStyle, type ViewStyle } from "react-native";

export function styled(state: PressableStateCallbackType, event: GestureResponderEvent): StyleProp<ViewStyle> {
  const color: ColorValue = state.hovered || state.focused ? "#2070c0" : "#000";
  const text: TextStyle = { whiteSpace: "pre", color };
  // @ts-expect-error whiteSpace takes CSS's keywords only
  const wrong: TextStyle = { whiteSpace: "sometimes" };
  new Animated.Value(0).setValue(Easing.linear(event.nativeEvent.pageX));
  return [{ borderColor: color }, text.color === wrong.color && { opacity: 0.5 }];
}
