// The message inspector: the chosen channel's latest message at or before
// the playhead, its decoded fields as JSON.

import { ApiError, LatestRequest, fetchMessage, type LoggedEvent } from './api';
import type { Clock } from './clock';

interface MessageKey {
  channel: string;
  t: bigint;
}

// While playing, the fields are asked for no more often than this: faster
// than it they cannot be read, and each answer costs the server a read of
// the log around the time.
const PLAYING_INTERVAL_MS = 250;

// Strings longer than this (raw packets, image bytes in hex) are cut in
// the view: thousands of hex digits tell a reader nothing.
const LONGEST_STRING = 240;

// JSON with arrays of numbers kept on one line, as vectors and matrices
// read best.
function formatJson(value: unknown, indent = ''): string {
  if (typeof value === 'string') {
    if (value.length <= LONGEST_STRING) return JSON.stringify(value);
    return `${JSON.stringify(value.slice(0, LONGEST_STRING))}… (${value.length.toLocaleString('en-US')} characters)`;
  }
  if (Array.isArray(value)) {
    if (value.length === 0) return '[]';
    const items = value.map((item) => formatJson(item, `${indent}  `));
    const flat = value.every((item) => item === null || typeof item !== 'object');
    const nested = value.every((item) => Array.isArray(item) && item.every((x) => x === null || typeof x !== 'object'));
    if (flat || (nested && items.join(', ').length < 100)) return `[${items.join(', ')}]`;
    return `[\n${items.map((item) => `${indent}  ${item}`).join(',\n')}\n${indent}]`;
  }
  if (value !== null && typeof value === 'object') {
    const entries = Object.entries(value);
    if (entries.length === 0) return '{}';
    const lines = entries.map(([key, item]) => `${indent}  ${JSON.stringify(key)}: ${formatJson(item, `${indent}  `)}`);
    return `{\n${lines.join(',\n')}\n${indent}}`;
  }
  return JSON.stringify(value);
}

export class Inspector {
  private readonly requests: LatestRequest<MessageKey, LoggedEvent>;
  private askedAt = -Infinity;
  // whether someone chose a channel
  private chosen = false;
  private pending = 0;

  constructor(
    private readonly clock: Clock,
    private readonly select: HTMLSelectElement,
    private readonly head: HTMLElement,
    private readonly body: HTMLElement,
  ) {
    this.requests = new LatestRequest<MessageKey, LoggedEvent>(
      (key) => fetchMessage(key.channel, key.t),
      (event) => this.show(event),
      (error, key) => this.failed(error, key),
      (a, b) => a.channel === b.channel && a.t === b.t,
    );
    select.addEventListener('change', () => {
      this.chosen = true;
      this.request();
    });
    clock.onChange(() => this.request());
    this.body.textContent = 'Waiting for the list of channels…';
  }

  // Channels not listed yet are added. Until one is chosen, the first pose
  // channel is shown, as it changes most visibly, else the first of all.
  addChannels(channels: { name: string; type: string }[]): void {
    const listed = new Set([...this.select.options].map((option) => option.value));
    const added = channels.filter((channel) => !listed.has(channel.name));
    if (added.length === 0) return;
    for (const channel of added) {
      const option = document.createElement('option');
      option.value = channel.name;
      option.textContent = `${channel.name} (${channel.type})`;
      option.dataset.type = channel.type;
      this.select.appendChild(option);
    }
    const pose = [...this.select.options].find((option) => option.dataset.type === 'pose');
    if (!this.chosen && pose) this.select.value = pose.value;
    this.request();
  }

  private request(): void {
    if (!this.select.value || this.pending) return;
    const wait = this.askedAt + PLAYING_INTERVAL_MS - performance.now();
    if (this.clock.playing && wait > 0) {
      this.pending = window.setTimeout(() => {
        this.pending = 0;
        this.request();
      }, wait);
      return;
    }
    this.askedAt = performance.now();
    this.requests.request({ channel: this.select.value, t: this.clock.ticks });
  }

  private show(event: LoggedEvent): void {
    // a late answer for a channel no longer chosen is dropped
    if (event.channel !== this.select.value) return;
    this.head.textContent = `${event.channel} · event ${event.event} · ${event.iso} · ${event.type} · ${event.bytes.toLocaleString('en-US')} bytes`;
    this.body.textContent = formatJson(event.message);
  }

  private failed(error: unknown, key: MessageKey): void {
    if (key.channel !== this.select.value) return;
    this.head.textContent = '';
    if (error instanceof ApiError && error.status === 404) {
      this.body.textContent = `No ${key.channel} message at or before this time.`;
    } else {
      this.body.textContent = `The message could not be read: ${error instanceof Error ? error.message : String(error)}`;
      console.error('inspector:', error);
    }
  }
}
