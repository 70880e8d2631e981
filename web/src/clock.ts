// The one clock every panel follows. Log times are 64-bit tick counts that
// a double cannot hold exactly once they pass 2^53 (nanoseconds since 1970
// do), so absolute times stay BigInt; the clock itself counts ticks from
// the log's start in a double, exact for any log shorter than centuries,
// which lets playback add fractional ticks each animation frame.

export const SPEEDS = [0.25, 0.5, 1, 2, 4, 8] as const;

export type ClockListener = (clock: Clock) => void;

export class Clock {
  private offset = 0;
  private playingSince: number | null = null;
  private speedValue = 1;
  private readonly listeners = new Set<ClockListener>();
  readonly length: number;

  constructor(
    readonly start: bigint,
    readonly end: bigint,
    readonly ticksPerSecond: number,
  ) {
    this.length = Number(end - start);
  }

  get ticks(): bigint {
    return this.start + BigInt(Math.round(this.offset));
  }

  // ticks from the start
  get position(): number {
    return this.offset;
  }

  get seconds(): number {
    return this.offset / this.ticksPerSecond;
  }

  get playing(): boolean {
    return this.playingSince !== null;
  }

  get speed(): number {
    return this.speedValue;
  }

  onChange(listener: ClockListener): void {
    this.listeners.add(listener);
  }

  seek(position: number): void {
    const clamped = Math.min(Math.max(position, 0), this.length);
    if (clamped === this.offset) return;
    this.offset = clamped;
    this.notify();
  }

  seekTicks(ticks: bigint): void {
    this.seek(Number(ticks - this.start));
  }

  play(): void {
    if (this.playing) return;
    // playing from the end starts over
    if (this.offset >= this.length) this.offset = 0;
    this.playingSince = performance.now();
    requestAnimationFrame(this.advance);
    this.notify();
  }

  pause(): void {
    if (!this.playing) return;
    this.playingSince = null;
    this.notify();
  }

  toggle(): void {
    if (this.playing) this.pause();
    else this.play();
  }

  setSpeed(speed: number): void {
    if (!(SPEEDS as readonly number[]).includes(speed)) throw new RangeError(`speed ${speed} is not one of ${SPEEDS.join(', ')}`);
    this.speedValue = speed;
    this.notify();
  }

  private readonly advance = (now: number): void => {
    if (this.playingSince === null) return;
    const elapsed = Math.max(0, now - this.playingSince) / 1000;
    this.playingSince = now;
    this.offset = Math.min(this.offset + elapsed * this.speedValue * this.ticksPerSecond, this.length);
    if (this.offset >= this.length) this.playingSince = null;
    else requestAnimationFrame(this.advance);
    this.notify();
  };

  private notify(): void {
    for (const listener of this.listeners) listener(this);
  }
}

// Whole microseconds since 1970 of a time in ticks, as a BigInt so that
// none are lost.
function microseconds(ticks: bigint, ticksPerSecond: number): bigint {
  return (ticks * 1_000_000n) / BigInt(ticksPerSecond);
}

// 2023-11-14T22:13:21.000000Z
export function formatIso(ticks: bigint, ticksPerSecond: number): string {
  const us = microseconds(ticks, ticksPerSecond);
  const wholeSeconds = us / 1_000_000n - (us % 1_000_000n < 0n ? 1n : 0n);
  const fraction = us - wholeSeconds * 1_000_000n;
  const date = new Date(Number(wholeSeconds) * 1000).toISOString().slice(0, 19);
  return `${date}.${fraction.toString().padStart(6, '0')}Z`;
}

// +1.000 s; the clock never goes before the start
export function formatOffset(seconds: number): string {
  return `+${seconds.toFixed(3)} s`;
}
