// The timeline: per channel, how many events fall in each bin (empty bins
// are gaps), red marks where the log is damaged, and a playhead to drag;
// beside it the transport: play/pause, speed, keys, the time shown.

import type { TimelineData } from './api';
import { Clock, SPEEDS, formatIso, formatOffset } from './clock';

const LABEL_WIDTH = 116;
const RIGHT_PAD = 14;
const TOP_PAD = 6;
const TRACK_HEIGHT = 18;
const TRACK_GAP = 4;
const AXIS_HEIGHT = 20;

const COLOURS = {
  background: '#14181d',
  track: '#1d232b',
  gap: '#3d2f12',
  gapEdge: '#a8781e',
  density: [70, 150, 255] as const,
  label: '#aeb8c4',
  axis: '#6c7785',
  damage: '#ff3b30',
  playhead: '#ffffff',
};

export interface TransportElements {
  canvas: HTMLCanvasElement;
  play: HTMLButtonElement;
  speed: HTMLSelectElement;
  iso: HTMLElement;
  offset: HTMLElement;
}

export class Timeline {
  private data: TimelineData | null = null;
  private dragging = false;
  private resumeAfterDrag = false;
  private drawQueued = false;
  private tracks: HTMLCanvasElement | null = null;

  constructor(
    private readonly clock: Clock,
    private readonly elements: TransportElements,
    // one sweep back (-1) or forward (+1)
    private readonly step: (direction: -1 | 1) => void,
  ) {
    const { canvas, play, speed } = elements;
    for (const value of SPEEDS) {
      const option = document.createElement('option');
      option.value = String(value);
      option.textContent = `${value}×`;
      option.selected = value === clock.speed;
      speed.appendChild(option);
    }
    speed.addEventListener('change', () => clock.setSpeed(Number(speed.value)));
    play.addEventListener('click', () => clock.toggle());

    canvas.addEventListener('pointerdown', (event) => this.pointerDown(event));
    canvas.addEventListener('pointermove', (event) => {
      if (this.dragging) this.seekTo(event);
    });
    canvas.addEventListener('pointerup', (event) => this.pointerUp(event));
    canvas.addEventListener('pointercancel', (event) => this.pointerUp(event));
    document.addEventListener('keydown', (event) => this.key(event));

    clock.onChange(() => {
      this.showTime();
      this.queueDraw();
    });
    new ResizeObserver(() => this.queueDraw()).observe(canvas);
    this.showTime();
  }

  setData(data: TimelineData): void {
    this.data = data;
    this.elements.canvas.style.height = `${this.height()}px`;
    this.tracks = null;
    this.queueDraw();
  }

  private height(): number {
    const tracks = Math.max(this.data?.channels.length ?? 0, 1);
    return TOP_PAD + tracks * (TRACK_HEIGHT + TRACK_GAP) + AXIS_HEIGHT;
  }

  private showTime(): void {
    const { iso, offset, play } = this.elements;
    iso.textContent = formatIso(this.clock.ticks, this.clock.ticksPerSecond);
    offset.textContent = formatOffset(this.clock.seconds);
    play.textContent = this.clock.playing ? '❚❚ Pause' : '▶ Play';
    play.setAttribute('aria-pressed', String(this.clock.playing));
  }

  private key(event: KeyboardEvent): void {
    const target = event.target;
    // keys typed into a field or a list are theirs; a checkbox needs no keys
    if (target instanceof HTMLSelectElement || target instanceof HTMLTextAreaElement) return;
    if (target instanceof HTMLInputElement && target.type !== 'checkbox') return;
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.key === ' ') {
      // also keeps a focused button from taking the space as a click
      event.preventDefault();
      this.clock.toggle();
    } else if (event.key === 'ArrowLeft' || event.key === 'ArrowRight') {
      event.preventDefault();
      this.clock.pause();
      this.step(event.key === 'ArrowLeft' ? -1 : 1);
    }
  }

  private pointerDown(event: PointerEvent): void {
    if (event.button !== 0) return;
    this.dragging = true;
    this.resumeAfterDrag = this.clock.playing;
    this.clock.pause();
    this.elements.canvas.setPointerCapture(event.pointerId);
    this.seekTo(event);
  }

  private pointerUp(event: PointerEvent): void {
    if (!this.dragging) return;
    this.dragging = false;
    this.elements.canvas.releasePointerCapture(event.pointerId);
    if (this.resumeAfterDrag) this.clock.play();
  }

  private seekTo(event: PointerEvent): void {
    const rect = this.elements.canvas.getBoundingClientRect();
    const width = rect.width - LABEL_WIDTH - RIGHT_PAD;
    const fraction = Math.min(Math.max((event.clientX - rect.left - LABEL_WIDTH) / width, 0), 1);
    this.clock.seek(fraction * this.clock.length);
  }

  private queueDraw(): void {
    if (this.drawQueued) return;
    this.drawQueued = true;
    requestAnimationFrame(() => {
      this.drawQueued = false;
      this.draw();
    });
  }

  // The tracks change only with the data or the size, so they are drawn
  // once into a second canvas and copied under each new playhead.
  private draw(): void {
    const canvas = this.elements.canvas;
    const ratio = window.devicePixelRatio || 1;
    const cssWidth = canvas.clientWidth;
    const cssHeight = this.height();
    const pixelWidth = Math.round(cssWidth * ratio);
    const pixelHeight = Math.round(cssHeight * ratio);
    if (canvas.width !== pixelWidth || canvas.height !== pixelHeight) {
      canvas.width = pixelWidth;
      canvas.height = pixelHeight;
      this.tracks = null;
    }
    if (!this.tracks) {
      this.tracks = document.createElement('canvas');
      this.tracks.width = pixelWidth;
      this.tracks.height = pixelHeight;
      const t = this.tracks.getContext('2d')!;
      t.setTransform(ratio, 0, 0, ratio, 0, 0);
      this.drawBackground(t, cssWidth, cssHeight);
    }
    const g = canvas.getContext('2d')!;
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.drawImage(this.tracks, 0, 0);
    g.setTransform(ratio, 0, 0, ratio, 0, 0);

    const width = Math.max(cssWidth - LABEL_WIDTH - RIGHT_PAD, 1);
    const tracksBottom = cssHeight - AXIS_HEIGHT;
    const x = Math.round(LABEL_WIDTH + (this.clock.position / (this.clock.length || 1)) * width);
    g.fillStyle = COLOURS.playhead;
    g.fillRect(x - 1, 0, 2, tracksBottom);
    g.beginPath();
    g.moveTo(x - 6, tracksBottom);
    g.lineTo(x + 6, tracksBottom);
    g.lineTo(x, tracksBottom - 8);
    g.fill();
  }

  private drawBackground(g: CanvasRenderingContext2D, cssWidth: number, cssHeight: number): void {
    g.fillStyle = COLOURS.background;
    g.fillRect(0, 0, cssWidth, cssHeight);
    const left = LABEL_WIDTH;
    const width = Math.max(cssWidth - LABEL_WIDTH - RIGHT_PAD, 1);
    const span = this.clock.length || 1;
    const xOf = (ticks: bigint) => left + (Number(ticks - this.clock.start) / span) * width;
    const tracksBottom = cssHeight - AXIS_HEIGHT;

    g.font = '11px system-ui, sans-serif';
    g.textBaseline = 'middle';
    if (!this.data) {
      g.fillStyle = COLOURS.label;
      g.fillText('reading the log…', left, TOP_PAD + TRACK_HEIGHT / 2);
    } else {
      this.drawTracks(g, left, width, xOf);
    }
    this.drawAxis(g, left, width, tracksBottom);

    for (const damage of this.data?.damage ?? []) {
      const x = Math.round(xOf(BigInt(damage.time)));
      g.fillStyle = COLOURS.damage;
      g.fillRect(x - 1, TOP_PAD - 2, 2, tracksBottom - TOP_PAD + 2);
      g.beginPath();
      g.moveTo(x - 5, 0);
      g.lineTo(x + 5, 0);
      g.lineTo(x, 7);
      g.fill();
    }
  }

  private drawTracks(g: CanvasRenderingContext2D, left: number, width: number, xOf: (ticks: bigint) => number): void {
    const data = this.data!;
    const binStart = BigInt(data.start);
    const binSpan = BigInt(data.end) - binStart;
    data.channels.forEach((channel, row) => {
      const top = TOP_PAD + row * (TRACK_HEIGHT + TRACK_GAP);
      g.fillStyle = COLOURS.label;
      g.textAlign = 'right';
      g.fillText(channel.name, left - 8, top + TRACK_HEIGHT / 2, LABEL_WIDTH - 12);
      g.textAlign = 'left';
      g.fillStyle = COLOURS.track;
      g.fillRect(left, top, width, TRACK_HEIGHT);
      const counts = channel.counts;
      const bins = counts.length;
      const most = Math.max(...counts, 1);
      const total = counts.reduce((sum, n) => sum + n, 0);
      // A channel slower than the bins leaves empty bins between any two
      // events: only a run of them half again as long as its mean spacing
      // is a gap.
      const gapRun = Math.max(1, (1.5 * bins) / Math.max(total, 1));
      // each bin's edges at their times, so bins line up with the playhead
      const edge = (i: number) => xOf(binStart + (binSpan * BigInt(i)) / BigInt(bins));
      for (let i = 0; i < bins; ) {
        if (counts[i] === 0) {
          let j = i;
          while (j < bins && counts[j] === 0) j++;
          if (j - i >= gapRun) {
            const x0 = edge(i);
            const w = Math.max(edge(j) - x0, 1);
            g.fillStyle = COLOURS.gap;
            g.fillRect(x0, top, w, TRACK_HEIGHT);
            g.fillStyle = COLOURS.gapEdge;
            g.fillRect(x0, top + TRACK_HEIGHT - 2, w, 2);
          }
          i = j;
          continue;
        }
        const x0 = edge(i);
        const w = Math.max(edge(i + 1) - x0, 1);
        const share = counts[i] / most;
        const [r, gr, b] = COLOURS.density;
        g.fillStyle = `rgba(${r}, ${gr}, ${b}, ${0.35 + 0.65 * share})`;
        const h = Math.max(TRACK_HEIGHT * share, 3);
        g.fillRect(x0, top + TRACK_HEIGHT - h, w, h);
        i++;
      }
    });
  }

  private drawAxis(g: CanvasRenderingContext2D, left: number, width: number, top: number): void {
    const seconds = this.clock.length / this.clock.ticksPerSecond;
    // a step of 1, 2 or 5 times a power of ten that leaves room for labels
    const room = Math.max(width / 70, 1);
    const raw = seconds / room;
    const power = 10 ** Math.floor(Math.log10(raw || 1));
    const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= raw) ?? raw;
    g.fillStyle = COLOURS.axis;
    g.textAlign = 'center';
    for (let s = 0; s <= seconds + 1e-9; s += step) {
      const x = left + (s / (seconds || 1)) * width;
      g.fillRect(Math.round(x), top, 1, 4);
      g.fillText(`+${Number(s.toFixed(6))} s`, x, top + 12);
    }
    g.textAlign = 'left';
  }
}
