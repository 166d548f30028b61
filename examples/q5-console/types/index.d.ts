// Declarations of the Pandrel host's native modules, for applications written against it:
//   import type { QuorloBle, NotifyEvent } from "<path>/types";
export type * from "./quorlo-ble";
export type * from "./quorlo-platform";
export type * from "./host";
