// The part of react-native-web this console uses; the package ships no declarations of its own.
declare module "react-native-web" {
  import type { ComponentType, ReactNode, Ref } from "react";

  type StyleValue = string | number | undefined | { width: number; height: number } | ReadonlyArray<Record<string, string | number>>;
  export interface Style {
    [property: string]: StyleValue;
  }
  export type StyleProp = Style | false | null | undefined | ReadonlyArray<StyleProp>;

  interface CommonProps {
    style?: StyleProp;
    children?: ReactNode;
    testID?: string;
    accessibilityLabel?: string;
  }

  export interface ViewProps extends CommonProps {
    accessibilityRole?: string;
    pointerEvents?: "auto" | "none" | "box-none" | "box-only";
    ref?: Ref<HTMLElement>;
  }
  export const View: ComponentType<ViewProps>;

  export interface TextProps extends CommonProps {
    numberOfLines?: number;
    selectable?: boolean;
  }
  export const Text: ComponentType<TextProps>;

  export interface ScrollViewProps extends CommonProps {
    contentContainerStyle?: StyleProp;
    horizontal?: boolean;
    ref?: Ref<{ scrollToEnd(options?: { animated?: boolean }): void }>;
    onContentSizeChange?: (width: number, height: number) => void;
    onScroll?: (event: { nativeEvent: { contentOffset: { y: number }; contentSize: { height: number }; layoutMeasurement: { height: number } } }) => void;
    scrollEventThrottle?: number;
  }
  export const ScrollView: ComponentType<ScrollViewProps>;

  export interface PressableProps {
    onPress?: () => void;
    disabled?: boolean;
    style?: StyleProp | ((state: { pressed: boolean; hovered: boolean; focused: boolean }) => StyleProp);
    children?: ReactNode;
    accessibilityRole?: string;
    accessibilityLabel?: string;
    testID?: string;
  }
  export const Pressable: ComponentType<PressableProps>;

  export interface TextInputProps {
    value?: string;
    onChangeText?: (text: string) => void;
    onSubmitEditing?: () => void;
    onBlur?: () => void;
    /** false: the field keeps the focus after Enter. */
    blurOnSubmit?: boolean;
    onKeyPress?: (event: { nativeEvent: { key: string }; preventDefault(): void }) => void;
    ref?: Ref<{ focus(): void }>;
    placeholder?: string;
    placeholderTextColor?: string;
    multiline?: boolean;
    editable?: boolean;
    inputMode?: "text" | "numeric" | "decimal";
    style?: StyleProp;
    accessibilityLabel?: string;
    testID?: string;
  }
  export const TextInput: ComponentType<TextInputProps>;

  export interface SwitchProps {
    value?: boolean;
    onValueChange?: (value: boolean) => void;
    disabled?: boolean;
    accessibilityLabel?: string;
    testID?: string;
  }
  export const Switch: ComponentType<SwitchProps>;

  export const ActivityIndicator: ComponentType<{ size?: "small" | "large"; color?: string }>;

  export const StyleSheet: {
    create<T extends Record<string, Style>>(styles: T): T;
  };

  export const AppRegistry: {
    registerComponent(appKey: string, provider: () => ComponentType<object>): string;
    runApplication(appKey: string, parameters: { rootTag: Element | null; initialProps: object }): void;
  };
}
