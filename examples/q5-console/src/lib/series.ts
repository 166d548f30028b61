// Values over the session (a device's signal, the battery level), each series bounded.

export interface Point {
  /** Milliseconds since the epoch. */
  t: number;
  v: number;
}

export class Series {
  private kept: Point[] = [];

  constructor(readonly limit = 600) {}

  add(t: number, v: number) {
    this.kept.push({ t, v });
    if (this.kept.length > this.limit * 1.1) this.kept = this.kept.slice(-this.limit);
  }

  /** The newest `limit` points, oldest first. */
  get points(): readonly Point[] {
    return this.kept.length > this.limit ? this.kept.slice(-this.limit) : this.kept;
  }
}

/** A series per key (a device's address), made on first use. */
export class SeriesMap {
  readonly all = new Map<string, Series>();

  constructor(private readonly limit = 600) {}

  add(key: string, t: number, v: number) {
    let series = this.all.get(key);
    if (!series) this.all.set(key, (series = new Series(this.limit)));
    series.add(t, v);
  }
}
