// Every call into a module goes through here, so that no answer that never comes can stall the UI
// and every failure reads as a sentence.

export class TimeoutError extends Error {}

/** The promise's outcome, or a TimeoutError after ms milliseconds. */
export function withTimeout<T>(promise: Promise<T>, ms: number, what: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => {
      reject(new TimeoutError(`${what} did not answer within ${Math.round(ms / 1000)} s.`));
    }, ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

/** A readable text for anything a promise rejected with (module rejections carry code and message). */
export function errorText(error: unknown): string {
  if (error instanceof Error || (typeof error === "object" && error !== null && "message" in error)) {
    const { message, code } = error as { message?: unknown; code?: unknown };
    const text = typeof message === "string" && message.trim() !== "" ? message.trim() : "no reason given";
    return sentence(typeof code === "string" && code !== "" && code !== "EUNSPECIFIED" ? `${text} (${code})` : text);
  }
  return sentence(typeof error === "string" && error.trim() !== "" ? error.trim() : "no reason given");
}

/** Platform messages often lack a full stop; the console adds advice after them. */
function sentence(text: string): string {
  return /[.!?]$/.test(text) ? text : `${text}.`;
}

export function clockTime(date: Date): string {
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}.${String(date.getMilliseconds()).padStart(3, "0")}`;
}
