import { Platform, Text } from "react-native";

// Picked before Banner.tsx when the application is built for Windows.
export default function Banner() {
  return <Text testID="platform">Echo on {Platform.OS}</Text>;
}
