// Registers the console with React Native's AppRegistry; the host starts it in a page whose root
// fills the window.
import { AppRegistry } from "react-native";
import { App } from "./ui/App";

AppRegistry.registerComponent("QuorloQ5", () => App);
