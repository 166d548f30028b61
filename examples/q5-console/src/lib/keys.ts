// The console's keys, which work wherever the focus is, text fields included.

/** A tab (its index), the command box, the log's search, pausing the log, or leaving a text field. */
export type Shortcut = number | "command" | "search" | "pause" | "leave";

/** What the console sends the log panel when Ctrl+P is pressed. */
export const PAUSE_LOG_EVENT = "q5-pause-log";

/** The shortcut a key press means, or null for one the page handles as usual. */
export function shortcut(key: { key: string; ctrlKey: boolean; altKey: boolean; metaKey: boolean; shiftKey: boolean; target: EventTarget | null }): Shortcut | null {
  if (key.key === "Escape" && !key.ctrlKey && !key.altKey && !key.metaKey) return inTextField(key.target) ? "leave" : null;
  if (!key.ctrlKey || key.altKey || key.metaKey || key.shiftKey) return null;
  const tab = ["1", "2", "3", "4", "5"].indexOf(key.key);
  if (tab >= 0) return tab;
  return ({ k: "command", f: "search", p: "pause" } as const)[key.key.toLowerCase() as "k" | "f" | "p"] ?? null;
}

function inTextField(target: EventTarget | null): boolean {
  const tag = (target as { tagName?: unknown } | null)?.tagName;
  return tag === "INPUT" || tag === "TEXTAREA";
}
