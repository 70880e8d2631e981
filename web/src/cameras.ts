// One panel per camera: the image that the current frame names as the
// nearest, fetched only when that image or the overlay setting changes,
// with one request in flight per camera.

import { ApiError, LatestRequest, fetchImage, type FrameMeta } from './api';
import { formatIso } from './clock';

interface ImageKey {
  time: string;
  overlay: boolean;
}

class CameraPanel {
  readonly image: HTMLImageElement;
  private readonly caption: HTMLElement;
  private readonly requests: LatestRequest<ImageKey, Blob>;
  private url = '';
  private shown: ImageKey | null = null;

  constructor(
    parent: HTMLElement,
    readonly name: string,
    private readonly ticksPerSecond: number,
  ) {
    const figure = document.createElement('figure');
    figure.className = 'camera';
    this.image = document.createElement('img');
    this.image.id = `camera-${name}`;
    this.image.alt = `camera ${name}`;
    const caption = document.createElement('figcaption');
    const title = document.createElement('span');
    title.className = 'camera-name';
    title.textContent = name;
    this.caption = document.createElement('span');
    this.caption.className = 'camera-time';
    this.caption.textContent = 'no image yet';
    caption.append(title, this.caption);
    figure.append(this.image, caption);
    parent.appendChild(figure);

    this.requests = new LatestRequest<ImageKey, Blob>(
      (key) => fetchImage(name, key.time, key.overlay),
      (blob, key) => this.show(blob, key),
      (error, key) => this.failed(error, key),
      (a, b) => a.time === b.time && a.overlay === b.overlay,
    );
  }

  // time: of the image nearest the clock, or null when none is near it
  want(time: string | null, overlay: boolean): void {
    if (time === null) {
      this.image.classList.add('stale');
      this.caption.textContent = 'no image near this time';
      return;
    }
    // the image shown is the one wanted again: no request goes out for it
    if (this.shown && this.shown.time === time && this.shown.overlay === overlay) this.display(this.shown);
    this.requests.request({ time, overlay });
  }

  private display(key: ImageKey): void {
    this.image.classList.remove('stale');
    this.caption.textContent = formatIso(BigInt(key.time), this.ticksPerSecond) + (key.overlay ? ' · lidar overlay' : '');
  }

  private show(blob: Blob, key: ImageKey): void {
    const previous = this.url;
    this.url = URL.createObjectURL(blob);
    this.image.src = this.url;
    if (previous) URL.revokeObjectURL(previous);
    this.shown = key;
    this.display(key);
  }

  private failed(error: unknown, key: ImageKey): void {
    if (error instanceof ApiError && error.status === 404) {
      this.caption.textContent = `no image at ${formatIso(BigInt(key.time), this.ticksPerSecond)}`;
    } else {
      this.caption.textContent = `image failed: ${error instanceof Error ? error.message : String(error)}`;
      console.error(`camera ${this.name}:`, error);
    }
  }
}

export class Cameras {
  private readonly panels: CameraPanel[];
  private overlay = false;
  private images: FrameMeta['images'] = [];

  constructor(container: HTMLElement, names: string[], ticksPerSecond: number) {
    this.panels = names.map((name) => new CameraPanel(container, name, ticksPerSecond));
    if (names.length === 0) {
      const none = document.createElement('p');
      none.className = 'empty';
      none.textContent = 'The configuration names no camera.';
      container.appendChild(none);
    }
  }

  setOverlay(overlay: boolean): void {
    this.overlay = overlay;
    this.request();
  }

  // the images that a frame names, one per camera
  show(images: FrameMeta['images']): void {
    this.images = images;
    this.request();
  }

  private request(): void {
    for (const panel of this.panels) {
      const entry = this.images.find((image) => image.camera === panel.name);
      if (entry) panel.want(entry.time, this.overlay);
    }
  }
}
