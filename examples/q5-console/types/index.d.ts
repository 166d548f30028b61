// Declarations of the Pandrel host's native modules, shipped with Pandrel's react-native package:
//   import type { QuorloBle, NotifyEvent } from "react-native";
export type * from "../../../js/react-native-pandrel/types/quorlo-ble";
export type * from "../../../js/react-native-pandrel/types/quorlo-platform";
export type * from "../../../js/react-native-pandrel/types/host";
