import { useEffect, useRef, useState } from "react";
import type { QuorloBleEventName, QuorloBleEvents } from "react-native";
import { addBleListener } from "../native";

/** Listens to a QuorloBle event while the component is mounted; the newest handler is always used. */
export function useBleEvent<K extends QuorloBleEventName>(name: K, handler: (payload: QuorloBleEvents[K]) => void) {
  const latest = useRef(handler);
  useEffect(() => {
    latest.current = handler;
  });
  useEffect(() => {
    const subscription = addBleListener(name, (payload) => latest.current(payload));
    return () => subscription.remove();
  }, [name]);
}

/** The window's inner size, kept current as the window is resized. */
export function useWindowSize(): { width: number; height: number } {
  const [size, setSize] = useState({ width: window.innerWidth, height: window.innerHeight });
  useEffect(() => {
    const resized = () => setSize({ width: window.innerWidth, height: window.innerHeight });
    window.addEventListener("resize", resized);
    return () => window.removeEventListener("resize", resized);
  }, []);
  return size;
}

/** Calls fn every ms milliseconds while mounted. */
export function useInterval(fn: () => void, ms: number) {
  const latest = useRef(fn);
  useEffect(() => {
    latest.current = fn;
  });
  useEffect(() => {
    const timer = setInterval(() => latest.current(), ms);
    return () => clearInterval(timer);
  }, [ms]);
}

/** The host's own close question, where it offers one (Pandrel's WebKit host). */
function hostCloseQuestion(): { postMessage(text: string): void } | null {
  const handlers = (window as { webkit?: { messageHandlers?: Record<string, { postMessage(text: string): void } | undefined> } }).webkit?.messageHandlers;
  return handlers?.closeQuestion ?? null;
}

/**
 * While `question` is not null, closing the window asks it first. The host asks in its own dialog
 * without stopping the page, so that the work asked about goes on while the question is up; a host
 * without one gets the page's before-unload question (`onAsked`: the page then stands still).
 */
export function useCloseQuestion(question: string | null, onAsked?: () => void) {
  const latest = useRef({ question, onAsked });
  latest.current = { question, onAsked };
  const asking = question !== null;
  useEffect(() => {
    hostCloseQuestion()?.postMessage(question ?? "");
  }, [question]);
  useEffect(() => {
    if (!asking) return;
    const ask = (event: BeforeUnloadEvent) => {
      latest.current.onAsked?.();
      event.preventDefault();
      event.returnValue = latest.current.question ?? "";
      return event.returnValue;
    };
    window.addEventListener("beforeunload", ask);
    return () => {
      window.removeEventListener("beforeunload", ask);
      hostCloseQuestion()?.postMessage("");
    };
  }, [asking]);
}
