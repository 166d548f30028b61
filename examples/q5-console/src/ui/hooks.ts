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

/** The window's inner width, kept current as the window is resized. */
export function useWindowWidth(): number {
  const [width, setWidth] = useState(window.innerWidth);
  useEffect(() => {
    const resized = () => setWidth(window.innerWidth);
    window.addEventListener("resize", resized);
    return () => window.removeEventListener("resize", resized);
  }, []);
  return width;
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
