// Registers the console with React Native's AppRegistry; the host starts it.
import { AppRegistry } from "react-native";
import { App } from "./ui/App";

AppRegistry.registerComponent("QuorloQ5", () => App);

document.documentElement.style.height = "100%";
document.body.style.margin = "0";
