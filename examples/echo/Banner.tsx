import { Text } from "react-native";

export default function Banner() {
  return <Text testID="platform">Echo</Text>;
}
