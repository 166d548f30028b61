// What React Native's bundler gives `import`: a font is its asset number.
declare module "*.ttf";

// react-native-vector-icons ships no declarations of its own.
declare module "react-native-vector-icons/MaterialCommunityIcons" {
  import type { ComponentType } from "react";
  import type { ColorValue, TextProps } from "react-native";
  const Icon: ComponentType<TextProps & { name: string; size?: number; color?: ColorValue }>;
  export default Icon;
}
