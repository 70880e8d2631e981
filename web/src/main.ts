// Wires the panels to one clock and to the server: the summary, timeline
// and trajectory are polled until the server's scan of the log is done;
// a frame is asked for whenever the clock moves, one at a time.

import { LatestRequest, fetchFrame, fetchSummary, fetchTimeline, fetchTrajectory, type Frame, type Summary } from './api';
import { Cameras } from './cameras';
import { Clock } from './clock';
import { Inspector } from './inspector';
import { renderSummary } from './summary';
import { Timeline } from './timeline';
import { View3D, type ColourMode } from './view3d';

const POLL_MS = 500;

function byId<T extends HTMLElement>(id: string): T {
  const found = document.getElementById(id);
  if (!found) throw new Error(`the page has no #${id}`);
  return found as T;
}

const status = byId<HTMLElement>('status');

function report(what: string, error: unknown): void {
  status.textContent = `${what}: ${error instanceof Error ? error.message : String(error)}`;
  status.classList.add('error');
  console.error(what, error);
}

// Asks again every POLL_MS until the answer says the scan is done; a
// failed poll is reported and ends the polling.
function poll<T>(what: string, load: () => Promise<T>, use: (value: T) => boolean): void {
  load().then(
    (value) => {
      if (!use(value)) setTimeout(() => poll(what, load, use), POLL_MS);
    },
    (error: unknown) => report(what, error),
  );
}

// A revolution's length in ticks, from the starts of the sweeps seen one
// after another: the lidar channel's rate counts packets, not turns.
// Until two neighbouring sweeps are seen, the usual 10 turns a second.
class SweepPeriod {
  private intervals: number[] = [];
  private last: bigint | null = null;
  ticks: number;

  constructor(ticksPerSecond: number) {
    this.ticks = ticksPerSecond / 10;
  }

  saw(time: bigint): void {
    if (this.last !== null && time > this.last) {
      const interval = Number(time - this.last);
      // after a jump an interval spans several turns: it only bounds the rest
      const shortest = Math.min(interval, ...this.intervals);
      this.intervals = [...this.intervals, interval].filter((x) => x < 1.5 * shortest).slice(-32);
      this.ticks = this.intervals.reduce((sum, x) => sum + x, 0) / this.intervals.length;
    }
    this.last = time;
  }
}

function start(summary: Summary): void {
  const clock = new Clock(BigInt(summary.start), BigInt(summary.end), summary.ticks_per_second);
  const period = new SweepPeriod(summary.ticks_per_second);
  const view = new View3D(byId('view3d'));
  const cameras = new Cameras(byId('cameras'), summary.cameras, summary.ticks_per_second);
  const inspector = new Inspector(clock, byId('inspector-channel'), byId('inspector-head'), byId('inspector-body'));
  const summaryPanel = byId('summary');
  const sweepInfo = byId('sweep-info');
  byId('log-path').textContent = summary.info.path;

  // The server shows the last sweep that starts at or before the time: one
  // tick before the shown sweep's start is in the sweep before it, and half
  // a turn past the next start is surely in the next. Once that frame is
  // in, the playhead goes to its sweep's start.
  let shownSweep: bigint | null = null;
  let stepping: bigint | null = null;
  const step = (direction: -1 | 1) => {
    const from = shownSweep ?? clock.ticks;
    clock.seekTicks(direction < 0 ? from - 1n : from + BigInt(Math.round(1.5 * period.ticks)));
    stepping = clock.ticks;
  };

  const timeline = new Timeline(
    clock,
    {
      canvas: byId<HTMLCanvasElement>('timeline'),
      play: byId<HTMLButtonElement>('play'),
      speed: byId<HTMLSelectElement>('speed'),
      iso: byId('time-iso'),
      offset: byId('time-offset'),
    },
    step,
  );

  const frames = new LatestRequest<bigint, Frame>(
    fetchFrame,
    (frame, t) => {
      const sweep = frame.meta.sweep;
      if (sweep && BigInt(sweep.time) !== shownSweep) {
        shownSweep = BigInt(sweep.time);
        period.saw(shownSweep);
      }
      if (stepping === t) {
        stepping = null;
        if (sweep && clock.ticks === t) clock.seekTicks(BigInt(sweep.time));
      }
      view.setFrame(frame.meta, frame.points, Number(BigInt(frame.meta.time) - clock.start) / clock.ticksPerSecond, period.ticks);
      cameras.show(frame.meta.images);
      sweepInfo.textContent = sweep
        ? `sweep at +${sweep.seconds.toFixed(3)} s · ${sweep.count.toLocaleString('en-US')} points`
        : 'no sweep at this time';
    },
    (error) => report('frame', error),
  );
  clock.onChange(() => frames.request(clock.ticks));
  frames.request(clock.ticks);

  const colour = byId<HTMLSelectElement>('colour-mode');
  colour.addEventListener('change', () => view.setColourMode(colour.value as ColourMode));
  const follow = byId<HTMLInputElement>('follow');
  follow.addEventListener('change', () => view.setFollow(follow.checked));
  view.setFollow(follow.checked);
  const trail = byId<HTMLInputElement>('trail');
  const trailLength = byId<HTMLInputElement>('trail-length');
  const setTrail = () => view.setTrail(trail.checked ? Number(trailLength.value) || 0 : 0);
  trail.addEventListener('change', setTrail);
  trailLength.addEventListener('change', setTrail);
  setTrail();
  const overlay = byId<HTMLInputElement>('overlay');
  overlay.addEventListener('change', () => cameras.setOverlay(overlay.checked));
  cameras.setOverlay(overlay.checked);

  const showSummary = (latest: Summary) => {
    renderSummary(summaryPanel, latest);
    if (!latest.scan.done) {
      status.textContent = `reading the log… ${Math.floor(latest.scan.progress * 100)}%`;
      return false;
    }
    if (latest.scan.error) report('reading the log', latest.scan.error);
    else status.textContent = '';
    inspector.addChannels(latest.info.channels ?? []);
    return true;
  };
  if (!showSummary(summary)) setTimeout(() => poll('summary', fetchSummary, showSummary), POLL_MS);
  // the channels seen so far, for the inspector before the scan is done
  poll('timeline', fetchTimeline, (data) => {
    timeline.setData(data);
    inspector.addChannels(data.channels);
    return data.done;
  });
  poll('trajectory', fetchTrajectory, (data) => {
    view.setTrajectory(data);
    return data.done;
  });
}

fetchSummary().then(start, (error: unknown) => report('summary', error));
