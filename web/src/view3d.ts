// The 3D view: the sweep at the clock's time in the local frame (z up),
// the trajectory driven so far, the vehicle, a ground grid, and on request
// the sweeps just before the current one.

import * as THREE from 'three';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';
import { POINT_FLOATS, type FrameMeta, type TrajectoryData } from './api';

export type ColourMode = 'height' | 'intensity' | 'ring';

const BACKGROUND = 0x101418;
const VEHICLE_SIZE = new THREE.Vector3(4.6, 1.9, 1.5);
const GRID_CELL = 2;
const GRID_CELLS = 100;
const TRAIL_MAX = 20;

// The turbo colour map by its published polynomial fit, tabulated: a
// perceptually ordered rainbow. Its darkest tenth is left out, which would
// vanish into the background.
const PALETTE = (() => {
  const table = new Float32Array(256 * 3);
  for (let i = 0; i < 256; i++) {
    const x = 0.1 + (0.9 * i) / 255;
    const r = 0.13572138 + x * (4.6153926 + x * (-42.66032258 + x * (132.13108234 + x * (-152.94239396 + x * 59.28637943))));
    const g = 0.09140261 + x * (2.19418839 + x * (4.84296658 + x * (-14.18503333 + x * (4.27729857 + x * 2.82956604))));
    const b = 0.1066733 + x * (12.64194608 + x * (-60.58204836 + x * (110.36276771 + x * (-89.90310912 + x * 27.34824973))));
    table[i * 3] = Math.min(Math.max(r, 0), 1);
    table[i * 3 + 1] = Math.min(Math.max(g, 0), 1);
    table[i * 3 + 2] = Math.min(Math.max(b, 0), 1);
  }
  return table;
})();

// The heights that the colours span: the 2nd to the 98th percentile of a
// sample, so that a few stray returns do not wash out the rest.
function heightRange(points: Float32Array, count: number): [number, number] {
  if (count === 0) return [0, 1];
  const samples = Math.min(count, 2048);
  const z = new Float32Array(samples);
  for (let i = 0; i < samples; i++) z[i] = points[Math.floor((i * count) / samples) * POINT_FLOATS + 2];
  z.sort();
  const low = z[Math.floor(samples * 0.02)];
  const high = z[Math.min(samples - 1, Math.floor(samples * 0.98))];
  return [low, Math.max(high, low + 0.5)];
}

// One cloud of points whose buffers are kept from sweep to sweep: they
// are replaced only when a sweep outgrows them.
class Cloud {
  readonly object: THREE.Points;
  private readonly geometry = new THREE.BufferGeometry();
  private capacity = 0;
  private positions = new THREE.BufferAttribute(new Float32Array(0), 3);
  private colours = new THREE.BufferAttribute(new Float32Array(0), 3);
  source: Float32Array = new Float32Array(0);
  count = 0;
  time = '';

  constructor(material: THREE.PointsMaterial) {
    this.object = new THREE.Points(this.geometry, material);
    // the bounds change with every sweep; culling by stale ones would hide it
    this.object.frustumCulled = false;
    this.geometry.setDrawRange(0, 0);
  }

  set(points: Float32Array, time: string, mode: ColourMode): void {
    const count = points.length / POINT_FLOATS;
    if (count > this.capacity) {
      // the smaller buffers go from the GPU too
      this.geometry.dispose();
      this.capacity = Math.max(count, Math.ceil(this.capacity * 1.25));
      this.positions = new THREE.BufferAttribute(new Float32Array(this.capacity * 3), 3);
      this.colours = new THREE.BufferAttribute(new Float32Array(this.capacity * 3), 3);
      this.positions.setUsage(THREE.DynamicDrawUsage);
      this.colours.setUsage(THREE.DynamicDrawUsage);
      this.geometry.setAttribute('position', this.positions);
      this.geometry.setAttribute('color', this.colours);
    }
    this.source = points;
    this.count = count;
    this.time = time;
    const xyz = this.positions.array as Float32Array;
    for (let i = 0, j = 0; i < count; i++, j += POINT_FLOATS) {
      xyz[i * 3] = points[j];
      xyz[i * 3 + 1] = points[j + 1];
      xyz[i * 3 + 2] = points[j + 2];
    }
    this.positions.clearUpdateRanges();
    this.positions.addUpdateRange(0, count * 3);
    this.positions.needsUpdate = true;
    this.colour(mode);
    this.geometry.setDrawRange(0, count);
  }

  colour(mode: ColourMode): void {
    const points = this.source;
    const count = this.count;
    const rgb = this.colours.array as Float32Array;
    const [low, high] = mode === 'height' ? heightRange(points, count) : [0, 1];
    const field = mode === 'height' ? 2 : mode === 'intensity' ? 3 : 4;
    const scale = mode === 'ring' ? 255 / 63 : 255 / (high - low);
    for (let i = 0; i < count; i++) {
      const value = (points[i * POINT_FLOATS + field] - low) * scale;
      const k = Math.min(Math.max(Math.round(value), 0), 255) * 3;
      rgb[i * 3] = PALETTE[k];
      rgb[i * 3 + 1] = PALETTE[k + 1];
      rgb[i * 3 + 2] = PALETTE[k + 2];
    }
    this.colours.clearUpdateRanges();
    this.colours.addUpdateRange(0, count * 3);
    this.colours.needsUpdate = true;
  }

  dispose(): void {
    this.geometry.dispose();
  }

  clear(): void {
    this.count = 0;
    this.time = '';
    this.source = new Float32Array(0);
    this.geometry.setDrawRange(0, 0);
  }
}

export class View3D {
  private readonly renderer: THREE.WebGLRenderer;
  private readonly scene = new THREE.Scene();
  private readonly camera = new THREE.PerspectiveCamera(55, 1, 0.1, 5000);
  private readonly controls: OrbitControls;
  private readonly grid: THREE.GridHelper;
  private readonly current: Cloud;
  private readonly trail: Cloud[] = [];
  private readonly trailMaterial: THREE.PointsMaterial;
  private readonly vehicle = new THREE.Group();
  private readonly trajectoryGeometry = new THREE.BufferGeometry();
  private trajectorySeconds = new Float64Array(0);
  private mode: ColourMode = 'height';
  private follow = true;
  private trailLength = 0;
  private sweepPeriod = 0;
  private placed = false;
  // Drawn only when something changed: a frame, the view, a setting; the
  // playing clock alone changes nothing here. Where WebGL runs in software,
  // drawing a full sweep costs a large share of a second of processor time.
  private dirty = true;
  private trajectoryShown = 0;
  private trajectoryUntil = 0;

  constructor(private readonly container: HTMLElement) {
    this.renderer = new THREE.WebGLRenderer({ antialias: false });
    this.renderer.setPixelRatio(window.devicePixelRatio);
    this.renderer.setClearColor(BACKGROUND);
    container.appendChild(this.renderer.domElement);

    this.camera.up.set(0, 0, 1);
    this.camera.position.set(-30, -30, 30);
    this.controls = new OrbitControls(this.camera, this.renderer.domElement);
    this.controls.enableDamping = true;
    this.controls.addEventListener('change', () => (this.dirty = true));
    this.controls.maxPolarAngle = Math.PI * 0.495;

    this.grid = new THREE.GridHelper(GRID_CELL * GRID_CELLS, GRID_CELLS, 0x3a4452, 0x222830);
    this.grid.rotation.x = Math.PI / 2;
    this.scene.add(this.grid);

    this.current = new Cloud(new THREE.PointsMaterial({ size: 2, sizeAttenuation: false, vertexColors: true }));
    this.scene.add(this.current.object);
    this.trailMaterial = new THREE.PointsMaterial({
      size: 1.5,
      sizeAttenuation: false,
      vertexColors: true,
      transparent: true,
      opacity: 0.35,
      depthWrite: false,
    });

    this.trajectoryGeometry.setAttribute('position', new THREE.BufferAttribute(new Float32Array(0), 3));
    const trajectory = new THREE.Line(this.trajectoryGeometry, new THREE.LineBasicMaterial({ color: 0xff9f1c }));
    trajectory.frustumCulled = false;
    this.scene.add(trajectory);

    const body = new THREE.BoxGeometry(VEHICLE_SIZE.x, VEHICLE_SIZE.y, VEHICLE_SIZE.z);
    const box = new THREE.Mesh(body, new THREE.MeshBasicMaterial({ color: 0xdfe6ee, transparent: true, opacity: 0.25 }));
    const edges = new THREE.LineSegments(new THREE.EdgesGeometry(body), new THREE.LineBasicMaterial({ color: 0xffffff }));
    // a wedge on the bonnet shows which way is forward (body x)
    const nose = new THREE.Mesh(new THREE.ConeGeometry(0.5, 1.2, 3), new THREE.MeshBasicMaterial({ color: 0xffffff }));
    nose.rotation.z = -Math.PI / 2;
    nose.position.set(VEHICLE_SIZE.x / 2 - 0.8, 0, VEHICLE_SIZE.z / 2 + 0.05);
    for (const part of [box, edges, nose]) {
      part.position.z += VEHICLE_SIZE.z / 2;
      this.vehicle.add(part);
    }
    this.vehicle.visible = false;
    this.scene.add(this.vehicle);

    new ResizeObserver(() => this.resize()).observe(container);
    this.resize();
    this.renderer.setAnimationLoop(() => this.render());
  }

  setColourMode(mode: ColourMode): void {
    this.mode = mode;
    for (const cloud of [this.current, ...this.trail]) cloud.colour(mode);
    this.dirty = true;
  }

  setFollow(follow: boolean): void {
    this.follow = follow;
  }

  // 0 for no trail
  setTrail(length: number): void {
    this.trailLength = Math.min(Math.max(Math.floor(length), 0), TRAIL_MAX);
    while (this.trail.length > this.trailLength) {
      const cloud = this.trail.pop()!;
      this.scene.remove(cloud.object);
      cloud.dispose();
    }
    this.retireTrail();
    this.dirty = true;
  }

  // A sweep that is not the one shown replaces it, the one it replaces
  // going to the trail; the points are kept as the colour source.
  // seconds: the frame's time from the log's start, up to which the
  // trajectory is drawn; sweepPeriod: in ticks, how far back the trail
  // reaches per sweep
  setFrame(meta: FrameMeta, points: Float32Array, seconds: number, sweepPeriod: number): void {
    const sweep = meta.sweep;
    this.sweepPeriod = sweepPeriod;
    this.dirty = true;
    this.showTrajectoryUntil(seconds);
    if (!sweep) {
      this.current.clear();
      this.retireTrail();
    } else if (sweep.time !== this.current.time) {
      const previous = this.current.time;
      if (this.trailLength > 0 && previous !== '' && BigInt(previous) < BigInt(sweep.time)) {
        this.pushTrail(this.current.source, previous);
      }
      this.current.set(points, sweep.time, this.mode);
      this.retireTrail();
    }
    if (meta.pose) {
      const [x, y, z] = meta.pose.position;
      const [w, qx, qy, qz] = meta.pose.orientation;
      const moved = new THREE.Vector3(x, y, z).sub(this.vehicle.position);
      this.vehicle.position.set(x, y, z);
      this.vehicle.quaternion.set(qx, qy, qz, w).normalize();
      this.vehicle.visible = true;
      if (!this.placed) {
        // first pose: look at the vehicle from behind and above
        this.placed = true;
        const behind = new THREE.Vector3(-28, 0, 18).applyQuaternion(this.vehicle.quaternion);
        behind.z = 18;
        this.controls.target.set(x, y, z);
        this.camera.position.set(x + behind.x, y + behind.y, z + behind.z);
      } else if (this.follow) {
        this.controls.target.add(moved);
        this.camera.position.add(moved);
      }
      this.grid.position.set(Math.round(x / GRID_CELL) * GRID_CELL, Math.round(y / GRID_CELL) * GRID_CELL, z);
    }
  }

  setTrajectory(data: TrajectoryData): void {
    const xyz = new Float32Array(data.points.length * 3);
    this.trajectorySeconds = new Float64Array(data.points.length);
    data.points.forEach(([seconds, x, y, z], i) => {
      this.trajectorySeconds[i] = seconds;
      xyz.set([x, y, z], i * 3);
    });
    this.trajectoryGeometry.setAttribute('position', new THREE.BufferAttribute(xyz, 3));
    this.trajectoryShown = -1;
    this.showTrajectoryUntil(this.trajectoryUntil);
  }

  private showTrajectoryUntil(seconds: number): void {
    this.trajectoryUntil = seconds;
    const times = this.trajectorySeconds;
    let low = 0;
    let high = times.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (times[middle] <= seconds) low = middle + 1;
      else high = middle;
    }
    if (low === this.trajectoryShown) return;
    this.trajectoryShown = low;
    this.trajectoryGeometry.setDrawRange(0, low);
    this.dirty = true;
  }

  // Newest first; cleared clouds wait at the end to be reused.
  private pushTrail(points: Float32Array, time: string): void {
    let cloud: Cloud;
    if (this.trail.length < this.trailLength) {
      cloud = new Cloud(this.trailMaterial);
      this.scene.add(cloud.object);
    } else {
      cloud = this.trail.pop()!;
    }
    cloud.set(points, time, this.mode);
    this.trail.unshift(cloud);
  }

  // Only sweeps that led up to the current one stay in the trail: not
  // those after it once the clock went back, nor those far behind it once
  // it jumped ahead.
  private retireTrail(): void {
    const now = this.current.time === '' ? null : BigInt(this.current.time);
    const reach = BigInt(Math.round(this.sweepPeriod * (this.trailLength + 0.5)));
    for (const cloud of this.trail) {
      if (cloud.time === '') continue;
      const t = BigInt(cloud.time);
      if (now === null || t >= now || t < now - reach) cloud.clear();
    }
    this.trail.sort((a, b) => Number(b.time !== '') - Number(a.time !== ''));
  }

  private resize(): void {
    const width = Math.max(1, this.container.clientWidth);
    const height = Math.max(1, this.container.clientHeight);
    this.renderer.setSize(width, height);
    this.camera.aspect = width / height;
    this.camera.updateProjectionMatrix();
    this.dirty = true;
  }

  private render(): void {
    // true while the view moves, damping included
    if (this.controls.update() || this.dirty) {
      this.dirty = false;
      this.renderer.render(this.scene, this.camera);
    }
  }
}
