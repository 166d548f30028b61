import { AppRegistry } from "react-native";
// The icon font's one line: its file required once, and the glyphs draw in it.
import "react-native-vector-icons/Fonts/MaterialCommunityIcons.ttf";
import App from "./App";
import { name as appName } from "./app.json";

AppRegistry.registerComponent(appName, () => App);
