// The page side of the development loop (scripts/dev.sh), bundled first into every development
// bundle: errors shown over the application with their places in the sources (through the
// bundle's source map), and the console's lines sent to the host, which prints them on the
// terminal. A build that failed is a bundle of this module alone, showing the build's errors.
import { AnyMap, originalPositionFor, sourceContentFor } from "@jridgewell/trace-mapping";

// The application's folder as the source map names it (relative to the bundle's folder).
const appRoot = __PANDREL_DEV_APP_ROOT__;
const host = globalThis.webkit?.messageHandlers?.pandrelDev;
const bundleUrl = document.currentScript?.src ?? "";

let map;
function sourceMap() {
  map ??= fetch(`${bundleUrl}.map`)
    .then((response) => (response.ok ? response.json() : null))
    .then((json) => (json ? new AnyMap(json) : null))
    .catch(() => null);
  return map;
}

function shortName(source) {
  const prefix = `${appRoot}/`;
  if (source.startsWith(prefix)) return source.slice(prefix.length);
  const packages = source.lastIndexOf("node_modules/");
  return packages >= 0 ? source.slice(packages) : source;
}

// One line of a JavaScriptCore stack: "name@url:line:column", "url:line:column" or native code.
const framePattern = /^(?:(.*?)@)?(.+):(\d+):(\d+)$/;

/** A stack frame in the sources: { name, file, line, column, source? }, or null for native code. */
function place(traced, frame) {
  const m = framePattern.exec(frame.trim());
  if (!m) return null;
  const [, name, url, line, column] = m;
  if (traced && url === bundleUrl) {
    const found = originalPositionFor(traced, { line: Number(line), column: Number(column) - 1 });
    if (found.source) {
      return {
        name: found.name ?? name ?? "",
        file: shortName(found.source),
        line: found.line,
        column: found.column + 1,
        text: sourceContentFor(traced, found.source)?.split("\n")[found.line - 1],
      };
    }
  }
  return { name: name ?? "", file: url, line: Number(line), column: Number(column) };
}

function stackOf(traced, error) {
  const stack = error instanceof Error && typeof error.stack === "string" ? error.stack : "";
  return stack
    .split("\n")
    .map((frame) => place(traced, frame))
    .filter((p) => p !== null && !p.file.endsWith("dev-overlay.js"));
}

const where = (p) => `${p.file}:${p.line}:${p.column}`;

// --- the overlay ---

let overlay;
function element(tag, style, text) {
  const e = document.createElement(tag);
  if (style) e.style.cssText = style;
  if (text !== undefined) e.textContent = text;
  return e;
}

function overlayBody() {
  if (overlay?.isConnected) return overlay.lastChild;
  overlay = element(
    "div",
    "position:fixed;inset:0;z-index:2147483647;overflow:auto;box-sizing:border-box;padding:16px 20px;" +
      "background:rgba(24,0,0,.94);color:#fff;font:13px/1.45 monospace;white-space:normal",
  );
  overlay.id = "pandrel-dev-overlay";
  overlay.setAttribute("role", "alert");
  const bar = element("div", "display:flex;align-items:center;gap:12px;margin-bottom:8px");
  bar.append(element("div", "flex:1;color:#f88;font-weight:bold", "Pandrel development: the next good save clears this"));
  const dismiss = element("button", "font:inherit;padding:2px 10px", "Dismiss");
  dismiss.addEventListener("click", () => overlay.remove());
  bar.append(dismiss);
  overlay.append(bar, element("div"));
  (document.body ?? document.documentElement).append(overlay);
  return overlay.lastChild;
}

/** Shows one error: { kind, message, place?: {file, line, column, text?}, stack: [place] }. */
function show({ kind, message, place: at, stack }) {
  const section = element("section", "border-top:1px solid #633;padding:10px 0");
  section.className = "pandrel-dev-error";
  section.dataset.kind = kind;
  section.append(element("div", "color:#fbb;font-weight:bold;white-space:pre-wrap", message));
  if (at) {
    const location = element("div", "color:#9cf;margin-top:4px", where(at));
    location.className = "pandrel-dev-place";
    section.append(location);
    if (at.text !== undefined) {
      const number = `${at.line} | `;
      const caret = `${" ".repeat(number.length - 2)}| ${" ".repeat(Math.max(0, at.column - 1))}^`;
      section.append(element("pre", "margin:6px 0;color:#eee;white-space:pre", `${number}${at.text}\n${caret}`));
    }
  }
  if (stack?.length) {
    const lines = stack.map((p) => `    at ${p.name || "<anonymous>"} (${where(p)})`).join("\n");
    section.append(element("pre", "margin:6px 0 0;color:#bbb;white-space:pre", lines));
  }
  const body = overlayBody();
  body.append(section);
}

const kinds = { uncaught: "Uncaught error", unhandledrejection: "Unhandled promise rejection", start: "Error while starting" };

async function showError(kind, error) {
  const traced = await sourceMap();
  const stack = stackOf(traced, error);
  const message = `${kinds[kind]}: ${error instanceof Error ? `${error.name}: ${error.message}` : String(error)}`;
  show({ kind, message, place: stack.find((p) => p.text !== undefined) ?? stack[0], stack });
  print("error", () => stack[0], message);
}

/** The application's index threw while it ran. */
export function showStartError(error) {
  showError("start", error);
}

/** What esbuild reported: every error of the build, with its file, line, column and line. */
export function showBuildErrors(errors) {
  for (const e of errors) {
    const at = e.location && {
      file: e.location.file,
      line: e.location.line,
      column: e.location.column + 1,
      text: e.location.lineText,
    };
    show({ kind: "build", message: `Build failed: ${e.text}`, place: at, stack: [] });
  }
}

window.addEventListener("error", (event) => showError("uncaught", event.error ?? event.message));
window.addEventListener("unhandledrejection", (event) => showError("unhandledrejection", event.reason));

// --- the console, on the terminal ---

function describe(value) {
  if (typeof value === "string") return value;
  if (value instanceof Error) return `${value.name}: ${value.message}`;
  try {
    const text = JSON.stringify(value);
    if (text !== undefined) return text;
  } catch {
    // a cycle or a BigInt: as text below
  }
  return String(value);
}

// console.log("%s of %d", a, b): the substitutions the console itself makes.
function format(values) {
  if (typeof values[0] !== "string" || !values[0].includes("%")) return values.map(describe).join(" ");
  const rest = values.slice(1);
  const head = values[0].replace(/%([sdifoOc%])/g, (all, type) => {
    if (type === "%") return "%";
    if (rest.length === 0) return all;
    const value = rest.shift();
    if (type === "c") return "";
    if (type === "d" || type === "i") return String(Number.parseInt(value, 10));
    if (type === "f") return String(Number(value));
    return describe(value);
  });
  return [head, ...rest.map(describe)].join(" ");
}

const labels = { warn: "warning: ", error: "error: " };
// One line after the other, in the order they were made, once the source map is there;
// `locate(map)` gives the place the line names.
let printing = Promise.resolve();
function print(level, locate, text) {
  if (!host) return;
  printing = printing
    .then(sourceMap)
    .then((traced) => {
      const at = locate(traced);
      host.postMessage(`${at ? `${at.file}:${at.line}: ` : ""}${labels[level] ?? ""}${text}`);
    });
}

if (host) {
  for (const level of ["log", "info", "warn", "error", "debug"]) {
    const original = console[level];
    console[level] = function (...values) {
      // Frame 0 is this function, frame 1 its caller (JavaScriptCore's stack has no header line).
      const caller = String(new Error().stack ?? "").split("\n")[1] ?? "";
      print(level, (traced) => place(traced, caller), format(values));
      return original.apply(this, values);
    };
  }
}
