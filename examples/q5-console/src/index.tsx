// Entry point: registers the console as "QuorloQ5" with react-native-web's AppRegistry and hands
// that registry to the host, which starts it with the page's root element.
import { AppRegistry } from "react-native-web";
import { App } from "./ui/App";

AppRegistry.registerComponent("QuorloQ5", () => App);

const bridge = globalThis.__fbBatchedBridge;
if (bridge) {
  bridge.registerCallableModule("AppRegistry", AppRegistry);
} else {
  // Outside the host (a plain browser page, for a look at the layout) start directly.
  AppRegistry.runApplication("QuorloQ5", { rootTag: document.getElementById("root"), initialProps: {} });
}
document.documentElement.style.height = "100%";
document.body.style.margin = "0";
