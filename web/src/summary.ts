// The side panel: what `ostrel info` says of the log, filled in further
// once the server's scan of the whole log is done.

import type { Summary } from './api';

const count = (n: number) => n.toLocaleString('en-US');

function bytes(n: number): string {
  const units = ['bytes', 'KiB', 'MiB', 'GiB', 'TiB'];
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return unit === 0 ? `${count(n)} bytes` : `${value.toFixed(1)} ${units[unit]} (${count(n)} bytes)`;
}

function element<K extends keyof HTMLElementTagNameMap>(tag: K, text?: string, className?: string): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  if (className) node.className = className;
  return node;
}

export function renderSummary(panel: HTMLElement, summary: Summary): void {
  const { info, scan } = summary;
  const list = element('dl');
  const row = (field: string, label: string, value: string, warn = false) => {
    const term = element('dt', label);
    const detail = element('dd', value, warn ? 'warn' : undefined);
    detail.dataset.field = field;
    list.append(term, detail);
  };
  row('path', 'Path', info.path);
  row('size', 'Size', bytes(info.size_bytes));
  row('start', 'Start', info.start_iso);
  row('end', 'End', info.end_iso);
  row('duration', 'Duration', `${info.duration_s.toFixed(3)} s`);

  const children: Node[] = [element('h2', 'Log'), list];
  if (!scan.done || info.events === undefined) {
    row('events', 'Events', `reading… ${Math.floor(scan.progress * 100)}%`);
  } else {
    row('events', 'Events', count(info.events));
    const damage = element('dl');
    const flaw = (field: string, label: string, value: number | boolean | undefined) => {
      const text = typeof value === 'boolean' ? (value ? 'yes' : 'no') : count(value ?? 0);
      const term = element('dt', label);
      const detail = element('dd', text, value ? 'warn' : undefined);
      detail.dataset.field = field;
      damage.append(term, detail);
    };
    flaw('skipped_bytes', 'Skipped bytes', info.skipped_bytes);
    flaw('damaged_headers', 'Damaged headers', info.damaged_headers);
    flaw('event_number_gaps', 'Event number gaps', info.event_number_gaps);
    flaw('backwards_times', 'Backwards times', info.backwards_times);
    flaw('truncated_tail', 'Truncated tail', info.truncated_tail);
    children.push(element('h2', 'Damage'), damage);

    const table = element('table', undefined, 'channels');
    const head = element('tr');
    for (const [label, numeric] of [['Channel', false], ['Type', false], ['Events', true], ['Mean Hz', true]] as const) {
      head.appendChild(element('th', label, numeric ? 'number' : undefined));
    }
    table.appendChild(element('thead')).appendChild(head);
    const body = table.appendChild(element('tbody'));
    for (const channel of info.channels ?? []) {
      const tr = element('tr');
      tr.dataset.channel = channel.name;
      tr.append(
        element('td', channel.name, 'name'),
        element('td', channel.type),
        element('td', count(channel.events), 'number'),
        element('td', channel.mean_hz.toFixed(2), 'number'),
      );
      body.appendChild(tr);
    }
    children.push(element('h2', 'Channels'), table);
  }
  panel.replaceChildren(...children);
}
