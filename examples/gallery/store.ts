import { create } from "zustand";

/** Taps counted in memory (zustand); the last saved count is the stored one. */
interface Taps {
  taps: number;
  tap: () => void;
}
export const useTaps = create<Taps>((set) => ({
  taps: 0,
  tap: () => set((state) => ({ taps: state.taps + 1 })),
}));
