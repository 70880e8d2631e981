// The server's API: JSON fetch wrappers, the binary frame's parser, and a
// requester that keeps at most one request in flight and only ever asks
// for the newest key once the previous answer is in.

export interface ChannelInfo {
  name: string;
  type: string;
  events: number;
  bytes: number;
  share: number;
  first: string;
  last: string;
  mean_hz: number;
  median_hz: number;
  max_gap_s: number;
}

// The fields after duration_s arrive only once the server's scan is done.
export interface LogInfo {
  path: string;
  size_bytes: number;
  time_unit: string;
  start: string;
  end: string;
  start_iso: string;
  end_iso: string;
  duration_s: number;
  events?: number;
  skipped_bytes?: number;
  damaged_headers?: number;
  event_number_gaps?: number;
  backwards_times?: number;
  truncated_tail?: boolean;
  channels?: ChannelInfo[];
}

export interface Summary {
  info: LogInfo;
  scan: { done: boolean; progress: number; error?: string };
  start: string;
  end: string;
  ticks_per_second: number;
  cameras: string[];
  lidar_channel: string | null;
}

export interface TimelineChannel {
  name: string;
  type: string;
  counts: number[];
}

export interface Damage {
  time: string;
  kind: string;
  bytes: number;
}

export interface TimelineData {
  done: boolean;
  bins: number;
  start: string;
  end: string;
  channels: TimelineChannel[];
  damage: Damage[];
}

export interface TrajectoryData {
  done: boolean;
  // seconds from the start, x, y, z
  points: [number, number, number, number][];
}

export interface FrameMeta {
  time: string;
  sweep: { time: string; seconds: number; count: number } | null;
  pose: { time: string; position: [number, number, number]; orientation: [number, number, number, number] } | null;
  images: { camera: string; time: string | null }[];
}

export const POINT_FLOATS = 5; // x, y, z, intensity, ring

export interface Frame {
  meta: FrameMeta;
  points: Float32Array;
}

export interface LoggedEvent {
  event: string;
  time: string;
  iso: string;
  channel: string;
  type: string;
  bytes: number;
  message: Record<string, unknown>;
}

export class ApiError extends Error {
  constructor(readonly status: number, message: string) {
    super(message);
  }
}

async function failure(response: Response): Promise<ApiError> {
  let message = `${response.status} ${response.statusText}`;
  try {
    const body = (await response.json()) as { error?: string };
    if (body.error) message = body.error;
  } catch {
    // a body that is not the API's JSON error keeps the status line
  }
  return new ApiError(response.status, message);
}

async function get(path: string): Promise<Response> {
  const response = await fetch(path);
  if (!response.ok) throw await failure(response);
  return response;
}

async function getJson<T>(path: string): Promise<T> {
  return (await (await get(path)).json()) as T;
}

export const fetchSummary = () => getJson<Summary>('/api/summary');
export const fetchTimeline = () => getJson<TimelineData>('/api/timeline');
export const fetchTrajectory = () => getJson<TrajectoryData>('/api/trajectory');

export function fetchMessage(channel: string, t: bigint): Promise<LoggedEvent> {
  return getJson<LoggedEvent>(`/api/message?channel=${encodeURIComponent(channel)}&t=${t}`);
}

export async function fetchFrame(t: bigint): Promise<Frame> {
  return parseFrame(await (await get(`/api/frame?t=${t}`)).arrayBuffer());
}

export async function fetchImage(camera: string, t: string, overlay: boolean): Promise<Blob> {
  const query = `camera=${encodeURIComponent(camera)}&t=${t}${overlay ? '&overlay=1' : ''}`;
  return (await get(`/api/image?${query}`)).blob();
}

// u32 length, that many bytes of JSON padded with spaces to a multiple of
// 4, then float32 points, viewed in place thanks to the padding.
export function parseFrame(buffer: ArrayBuffer): Frame {
  if (buffer.byteLength < 4) throw new Error(`frame of ${buffer.byteLength} bytes has no header`);
  const length = new DataView(buffer).getUint32(0, true);
  const pointsAt = 4 + Math.ceil(length / 4) * 4;
  if (pointsAt > buffer.byteLength) throw new Error(`frame header of ${length} bytes overruns the ${buffer.byteLength} received`);
  const meta = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, length))) as FrameMeta;
  const floats = (buffer.byteLength - pointsAt) / 4;
  if (!Number.isInteger(floats / POINT_FLOATS)) throw new Error(`frame points of ${buffer.byteLength - pointsAt} bytes are not whole points`);
  const points = new Float32Array(buffer, pointsAt, floats);
  const count = meta.sweep ? meta.sweep.count : 0;
  if (count * POINT_FLOATS !== floats) throw new Error(`frame says ${count} points but carries ${floats / POINT_FLOATS}`);
  return { meta, points };
}

// Asks for one key at a time: a key asked for while a request is out is
// only remembered, the newest replacing older ones, and asked for when the
// answer comes, so a burst of changes costs two requests, not a queue.
export class LatestRequest<K, V> {
  private inFlight = false;
  private wanted: K | undefined;
  private asked: K | undefined;

  constructor(
    private readonly load: (key: K) => Promise<V>,
    private readonly deliver: (value: V, key: K) => void,
    private readonly fail: (error: unknown, key: K) => void,
    private readonly same: (a: K, b: K) => boolean = (a, b) => a === b,
  ) {}

  request(key: K): void {
    this.wanted = key;
    if (!this.inFlight) this.next();
  }

  private next(): void {
    const key = this.wanted;
    if (key === undefined) return;
    this.wanted = undefined;
    if (this.asked !== undefined && this.same(key, this.asked)) return;
    this.inFlight = true;
    this.asked = key;
    this.load(key).then(
      (value) => this.deliver(value, key),
      (error: unknown) => {
        // a failed key may be asked for again
        this.asked = undefined;
        this.fail(error, key);
      },
    ).finally(() => {
      this.inFlight = false;
      this.next();
    });
  }
}
