// `react-native` as the packages an application uses see it: the same module with the renderer's
// own Platform, so that each package takes the paths it wrote for the DOM (README.md).
export * from "./index.js";
export { Platform } from "react-native-web";
