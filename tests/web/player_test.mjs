// The page of `ostrel play` in headless Chromium, against the real server
// on a synthetic drive: what it draws, what it shows of the server's data,
// and how it answers the playhead, the keys and the controls; then the
// same drive with a stretch cut out and bytes of garbage in its place.
//
//   OSTREL_TOOL          the built ostrel
//   OSTREL_NODE_MODULES  the build's web/node_modules (for puppeteer-core)
//   OSTREL_TEST_TMPDIR   scratch directory
//   OSTREL_SCREENSHOT    where the page's screenshot goes

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { check, counts, expect, expectEqual } from '../node_checks.mjs';

const started = Date.now();

function environment(name) {
  const value = process.env[name];
  if (!value) {
    console.error(`player_test: ${name} is not set`);
    process.exit(2);
  }
  return value;
}

const tool = environment('OSTREL_TOOL');
const nodeModules = environment('OSTREL_NODE_MODULES');
const scratch = environment('OSTREL_TEST_TMPDIR');
const screenshotPath = environment('OSTREL_SCREENSHOT');
const chromium = '/usr/bin/chromium';

// ESM ignores NODE_PATH: resolve from the build's packages explicitly.
const puppeteer = createRequire(path.join(nodeModules, 'resolve-from-here.js'))('puppeteer-core');


// The page's own formats, for the texts it shows of the server's data.
const count = (n) => n.toLocaleString('en-US');
function sizeText(n) {
  const units = ['bytes', 'KiB', 'MiB', 'GiB', 'TiB'];
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return unit === 0 ? `${count(n)} bytes` : `${value.toFixed(1)} ${units[unit]} (${count(n)} bytes)`;
}
// microseconds since 1970 in the page's ISO form, and back
function isoOf(us) {
  const seconds = us / 1_000_000n;
  const fraction = (us % 1_000_000n).toString().padStart(6, '0');
  return `${new Date(Number(seconds) * 1000).toISOString().slice(0, 19)}.${fraction}Z`;
}
function ticksOfIso(text) {
  const match = /^(.*)\.(\d{6})Z$/.exec(text);
  expect(match, `'${text}' is not an ISO time with microseconds`);
  return BigInt(Date.parse(`${match[1]}Z`) / 1000) * 1_000_000n + BigInt(match[2]);
}
const offsetText = (us) => `+${(Number(us) / 1e6).toFixed(3)} s`;

const run = (...args) => execFileSync(tool, args, { encoding: 'utf8', maxBuffer: 1 << 26 });
const infoOf = (log) => JSON.parse(run('info', log, '--json'));

// --- the drives, and what the tool itself says of them, in a directory of
// this run's own beside other tests' files
fs.mkdirSync(scratch, { recursive: true });
const tmp = fs.mkdtempSync(path.join(scratch, 'player_test-'));
// servers, the browser and the scratch files, gone however the test ends
const servers = [];
let browser = null;

async function finish(code) {
  if (browser) await browser.close().catch(() => {});
  for (const server of servers) if (server.exitCode === null) server.kill('SIGTERM');
  fs.rmSync(tmp, { recursive: true, force: true });
  process.exit(code);
}
process.on('uncaughtException', (error) => {
  console.error(`player_test: ${error.stack ?? error}`);
  finish(1);
});
process.on('unhandledRejection', (error) => {
  console.error(`player_test: ${error instanceof Error ? error.stack : error}`);
  finish(1);
});
setTimeout(() => {
  console.error('player_test: gave up after 90 s');
  finish(1);
}, 90_000).unref();

const log = path.join(tmp, 'player.log');
const config = path.join(tmp, 'player.cfg');
run('synth', '-o', log, '--config-out', config, '--seconds', '4');
const info = infoOf(log);
const start = BigInt(info.start);
const poses = run('cat', log, '-c', '^POSE$', '--format', 'ndjson')
  .trim()
  .split('\n')
  .map((line) => JSON.parse(line));
// The starts of the sweeps between two times (microseconds from the log's
// start), from the names of the per-revolution files of `ostrel points`;
// the first may be a sweep cut by the window, not one that starts there.
function sweepStartsIn(from, to) {
  const dir = path.join(tmp, 'sweeps');
  fs.rmSync(dir, { recursive: true, force: true });
  run('points', log, '--config', config, '-o', path.join(tmp, 'sweeps.ply'), '--per-sweep', dir,
    '--start', String(start + from), '--end', String(start + to));
  return fs
    .readdirSync(dir)
    .sort()
    .map((name) => BigInt(/_(\d+\.\d{6})s\.ply$/.exec(name)[1].replace('.', '')));
}
// what the page says of the sweep shown
const sweepText = (us) => `sweep at ${offsetText(us)} · `;
const sweepStarts = sweepStartsIn(0n, 450_000n);
expect(sweepStarts.length >= 3 && sweepStarts[0] === 0n, `unexpected sweep starts: ${sweepStarts}`);
// 1.5 s to 2 s cut out, and 1000 bytes that are no event put there
const damaged = path.join(tmp, 'damaged.log');
run('cut', log, '-o', path.join(tmp, 'before.log'), '--end', '+1.5s');
run('cut', log, '-o', path.join(tmp, 'after.log'), '--start', '+2s');
fs.writeFileSync(
  damaged,
  Buffer.concat([fs.readFileSync(path.join(tmp, 'before.log')), Buffer.alloc(1000, 0xa5), fs.readFileSync(path.join(tmp, 'after.log'))]),
);
const damagedInfo = infoOf(damaged);
expect(damagedInfo.skipped_bytes === 1000, `the damaged log has ${damagedInfo.skipped_bytes} skipped bytes`);

// `ostrel play` on a free port, once it says where it listens
function serve(logPath) {
  const server = spawn(tool, ['play', logPath, '--config', config, '--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  servers.push(server);
  let out = '';
  let err = '';
  server.stderr.on('data', (chunk) => (err += chunk));
  return new Promise((resolve, reject) => {
    server.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /^ostrel play: (http:\/\/127\.0\.0\.1:\d+\/)$/m.exec(out);
      if (match) resolve(match[1]);
    });
    server.on('exit', (code) => reject(new Error(`ostrel play exited (${code}) before listening: ${err.trim()}`)));
    setTimeout(() => reject(new Error(`ostrel play printed no address in 10 s: ${out}${err}`)), 10_000);
  });
}

const [base, damagedBase] = await Promise.all([serve(log), serve(damaged)]);
browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  // without a GPU, WebGL runs on SwiftShader, which Chromium wants let in
  // explicitly
  args: ['--no-sandbox', '--window-size=1600,1000', '--enable-unsafe-swiftshader'],
  defaultViewport: { width: 1600, height: 1000 },
});

// Every console error, page error and failed request of a page, and how
// many requests each endpoint had out at once.
const problems = [];
function watch(page) {
  const seen = { inFlight: new Map(), most: new Map(), frames: [], images: [] };
  const endpointOf = (url) => {
    const u = new URL(url);
    return u.pathname === '/api/image' ? `image ${u.searchParams.get('camera')}` : u.pathname;
  };
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    // the browser logs each 404 as an error; missing images are the API's own
    const where = message.location()?.url;
    if (/404/.test(message.text()) && where && new URL(where).pathname === '/api/image') return;
    problems.push(`console error: ${message.text()} (${where})`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('request', (request) => {
    const endpoint = endpointOf(request.url());
    seen.inFlight.set(endpoint, (seen.inFlight.get(endpoint) ?? 0) + 1);
    seen.most.set(endpoint, Math.max(seen.most.get(endpoint) ?? 0, seen.inFlight.get(endpoint)));
    const u = new URL(request.url());
    if (u.pathname === '/api/frame') seen.frames.push(BigInt(u.searchParams.get('t')));
    if (u.pathname === '/api/image') seen.images.push(u.search);
  });
  const settle = (request) => {
    const endpoint = endpointOf(request.url());
    seen.inFlight.set(endpoint, seen.inFlight.get(endpoint) - 1);
  };
  page.on('requestfinished', settle);
  page.on('requestfailed', (request) => {
    settle(request);
    problems.push(`request failed: ${request.url()} (${request.failure()?.errorText})`);
  });
  page.on('response', (response) => {
    const u = new URL(response.url());
    if (response.status() >= 400 && !(response.status() === 404 && u.pathname === '/api/image')) {
      problems.push(`HTTP ${response.status()} for ${u.pathname}${u.search}`);
    }
  });
  return seen;
}

// A blank page of its own reads the screenshots' pixels, so that the
// player's page runs nothing but its own code. Each shot stays there under
// a name; only counts come back.
const lab = await browser.newPage();
let shots = 0;
async function keep(png) {
  const name = `shot${shots++}`;
  const colouredPixels = await lab.evaluate(
    async (name, b64) => {
      const image = new Image();
      image.src = `data:image/png;base64,${b64}`;
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = image.naturalWidth;
      canvas.height = image.naturalHeight;
      const g = canvas.getContext('2d');
      g.drawImage(image, 0, 0);
      const data = g.getImageData(0, 0, canvas.width, canvas.height).data;
      (window.shots ??= {})[name] = data;
      // far from grey: the colour-mapped returns, not the grid
      let n = 0;
      for (let i = 0; i < data.length; i += 4) {
        if (Math.max(data[i], data[i + 1], data[i + 2]) - Math.min(data[i], data[i + 1], data[i + 2]) > 60) n++;
      }
      return n;
    },
    name,
    Buffer.from(png).toString('base64'),
  );
  return { name, coloured: colouredPixels };
}
// the share of pixels that differ clearly between two shots
function changed(a, b) {
  return lab.evaluate(
    (a, b) => {
      const [x, y] = [window.shots[a], window.shots[b]];
      if (x.length !== y.length) return 1;
      let n = 0;
      for (let i = 0; i < x.length; i += 4) {
        if (Math.abs(x[i] - y[i]) + Math.abs(x[i + 1] - y[i + 1]) + Math.abs(x[i + 2] - y[i + 2]) > 60) n++;
      }
      return n / (x.length / 4);
    },
    a.name,
    b.name,
  );
}

// What a page shows, read from its DOM.
function reader(page, seen) {
  const text = (selector) => page.$eval(selector, (node) => node.textContent);
  const waitText = (selector, wanted, timeout = 10_000) =>
    page.waitForFunction((s, w) => document.querySelector(s)?.textContent === w, { timeout }, selector, wanted).catch(async () => {
      throw new Error(`${selector} shows '${await text(selector).catch(() => '(nothing)')}', wanted '${wanted}'`);
    });
  // two animation frames, so that what the page was given is drawn
  const drawn = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  return {
    text,
    waitText,
    async view3d() {
      await drawn();
      return keep(await (await page.$('#view3d')).screenshot());
    },
    // until the sweep shown is the one that starts at `us` from the log's start
    waitSweep(us) {
      const wanted = sweepText(us);
      return page.waitForFunction((w) => document.querySelector('#sweep-info').textContent.startsWith(w), { timeout: 10_000 }, wanted).catch(async () => {
        throw new Error(`#sweep-info shows '${await text('#sweep-info')}', wanted '${wanted}…'`);
      });
    },
    async sweepShown() {
      const t = await text('#sweep-info');
      const match = /^sweep at \+(\d+\.\d{3}) s · ([\d,]+) points$/.exec(t);
      expect(match, `#sweep-info says '${t}'`);
      return { seconds: Number(match[1]), count: Number(match[2].replace(/,/g, '')) };
    },
    // until no frame is being fetched, and what came is drawn
    async framesSettled() {
      for (let i = 0; i < 100 && (seen.inFlight.get('/api/frame') ?? 0) > 0; i++) await sleep(20);
      await drawn();
    },
    async summaryShows(wanted) {
      await waitText('#summary [data-field="events"]', count(wanted.events));
      const fields = await page.$$eval('#summary dd', (nodes) => nodes.map((n) => [n.dataset.field, n.textContent, n.classList.contains('warn')]));
      const flaw = (field, value) => [field, typeof value === 'boolean' ? (value ? 'yes' : 'no') : count(value), Boolean(value)];
      expectEqual(
        fields,
        [
          ['path', wanted.path, false],
          ['size', sizeText(wanted.size_bytes), false],
          ['start', wanted.start_iso, false],
          ['end', wanted.end_iso, false],
          ['duration', `${wanted.duration_s.toFixed(3)} s`, false],
          ['events', count(wanted.events), false],
          flaw('skipped_bytes', wanted.skipped_bytes),
          flaw('damaged_headers', wanted.damaged_headers),
          flaw('event_number_gaps', wanted.event_number_gaps),
          flaw('backwards_times', wanted.backwards_times),
          flaw('truncated_tail', wanted.truncated_tail),
        ],
        'summary fields (field, text, marked)',
      );
      const rows = await page.$$eval('#summary tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
      expectEqual(rows, wanted.channels.map((c) => [c.name, c.type, count(c.events), c.mean_hz.toFixed(2)]), 'channel table');
    },
    // the timeline canvas's columns, as shares of its width, that hold the
    // damage marks' red and the gaps' amber edge
    timelineMarks() {
      return page.$eval('#timeline', (canvas) => {
        const g = canvas.getContext('2d');
        const data = g.getImageData(0, 0, canvas.width, canvas.height).data;
        const near = (i, [r, gr, b]) => Math.abs(data[i] - r) + Math.abs(data[i + 1] - gr) + Math.abs(data[i + 2] - b) < 24;
        const damage = new Set();
        const gap = new Set();
        for (let i = 0; i < data.length; i += 4) {
          const x = (i / 4) % canvas.width;
          if (near(i, [255, 59, 48])) damage.add(x);
          if (near(i, [168, 120, 30])) gap.add(x);
        }
        const shares = (set) => [...set].sort((a, b) => a - b).map((x) => x / canvas.width);
        return { damage: shares(damage), gap: shares(gap) };
      });
    },
  };
}

const page = await browser.newPage();
const seen = watch(page);
const { text, waitText, view3d, waitSweep, sweepShown, framesSettled, summaryShows, timelineMarks } = reader(page, seen);

try {
  await page.bringToFront();
  await page.goto(base, { waitUntil: 'load' });

  await check('the summary shows what ostrel info says', () => summaryShows(info));

  await check('the time starts at the log start', async () => {
    await waitText('#time-iso', isoOf(start));
    await waitText('#time-offset', '+0.000 s');
  });

  await check('the timeline of a whole log has neither gaps nor damage', async () => {
    await page.waitForFunction(() => document.querySelector('#timeline').height > 100);
    await sleep(100);
    const marks = await timelineMarks();
    expect(marks.damage.length === 0 && marks.gap.length === 0, `${marks.damage.length} red and ${marks.gap.length} amber columns`);
  });

  let first;
  await check('the 3D view draws the sweep', async () => {
    await page.waitForFunction(() => /points$/.test(document.querySelector('#sweep-info')?.textContent ?? ''), { timeout: 10_000 });
    const sweep = await sweepShown();
    expect(sweep.seconds === 0 && sweep.count > 100_000, `first sweep shown as ${JSON.stringify(sweep)}`);
    first = await view3d();
    expect(first.coloured > 5000, `only ${first.coloured} coloured pixels in the 3D view`);
  });

  await check('the colour mode recolours the same sweep', async () => {
    await page.select('#colour-mode', 'ring');
    const ring = await changed(first, await view3d());
    expect(ring > 0.01, `only ${(ring * 100).toFixed(2)}% of pixels changed`);
    await page.select('#colour-mode', 'height');
    const back = await changed(first, await view3d());
    expect(back < 0.001, `back to height, ${(back * 100).toFixed(2)}% of pixels still differ`);
  });

  const caption = '#camera-camera + figcaption .camera-time';
  await check('the camera panel shows the nearest image', async () => {
    await page.waitForFunction(() => {
      const image = document.querySelector('#camera-camera');
      return image?.complete && image.naturalWidth > 0;
    }, { timeout: 10_000 });
    const image = await page.$eval('#camera-camera', (img) => {
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const g = canvas.getContext('2d');
      g.drawImage(img, 0, 0);
      const data = g.getImageData(0, 0, canvas.width, canvas.height).data;
      const levels = new Set();
      for (let i = 0; i < data.length; i += 4) levels.add(data[i]);
      return { width: img.naturalWidth, height: img.naturalHeight, levels: levels.size };
    });
    expectEqual([image.width, image.height], [320, 240], 'image size');
    expect(image.levels > 16, `the image has only ${image.levels} grey levels`);
    expectEqual(await text(caption), isoOf(start), 'image time');
  });

  await check('the lidar overlay draws coloured returns into the image', async () => {
    const before = seen.images.length;
    await page.click('#overlay');
    await waitText(caption, `${isoOf(start)} · lidar overlay`);
    const asked = seen.images.slice(before);
    expect(asked.some((q) => /[?&]overlay=1(&|$)/.test(q)), `no request with overlay=1: ${asked}`);
    const colours = await page.$eval('#camera-camera', async (img) => {
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const g = canvas.getContext('2d');
      g.drawImage(img, 0, 0);
      const data = g.getImageData(0, 0, canvas.width, canvas.height).data;
      let n = 0;
      for (let i = 0; i < data.length; i += 4) {
        if (Math.max(data[i], data[i + 1], data[i + 2]) - Math.min(data[i], data[i + 1], data[i + 2]) > 60) n++;
      }
      return n;
    });
    expect(colours > 200, `only ${colours} coloured pixels with the overlay on`);
    await page.click('#overlay');
    await waitText(caption, isoOf(start));
  });

  await check('the arrow keys step from sweep start to sweep start', async () => {
    await page.focus('#play');
    const at = async (i) => {
      await waitText('#time-iso', isoOf(start + sweepStarts[i]));
      await waitText('#time-offset', offsetText(sweepStarts[i]));
    };
    await page.keyboard.press('ArrowRight');
    await at(1);
    await page.keyboard.press('ArrowRight');
    await at(2);
    await page.keyboard.press('ArrowLeft');
    await at(1);
    await waitSweep(sweepStarts[1]);
  });

  // How many of the sweeps the page keeps up with depends on the machine
  // (software WebGL, a sanitised server): it is reported, not judged; that
  // playing brings new sweeps at all is.
  await check('play advances the time at 1x with the sweeps, space pauses it', async () => {
    const from = ticksOfIso(await text('#time-iso'));
    await page.click('#play');
    await waitText('#play', '❚❚ Pause');
    // the sweeps shown and their lag, read from the page's own text
    await page.evaluate(() => {
      window.played = { sweeps: new Set(), lag: 0 };
      const seconds = (selector) => Number(/\+(\d+\.\d+) s/.exec(document.querySelector(selector).textContent)?.[1]);
      const tick = () => {
        if (!window.played) return;
        window.played.sweeps.add(seconds('#sweep-info'));
        window.played.lag = Math.max(window.played.lag, seconds('#time-offset') - seconds('#sweep-info'));
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    await sleep(2000);
    const played = await page.evaluate(() => {
      const { sweeps, lag } = window.played;
      window.played = null;
      return { sweeps: sweeps.size, lag };
    });
    // the play button has the focus: its own click on space must not undo the pause
    await page.keyboard.press('Space');
    await waitText('#play', '▶ Play');
    const paused = ticksOfIso(await text('#time-iso'));
    const advanced = Number(paused - from) / 1e6;
    expect(advanced > 1.5 && advanced < 3, `2 s of play advanced the time by ${advanced} s`);
    await sleep(300);
    expectEqual(ticksOfIso(await text('#time-iso')), paused, 'time after pausing');
    console.log(`player sweeps shown in 2 s at 1x: ${played.sweeps} of 20, at most ${played.lag.toFixed(3)} s behind the playhead`);
    expect(played.sweeps >= 2, `only ${played.sweeps} sweeps shown in 2 s at 1x`);
  });

  await check('dragging the playhead moves the time and the frame', async () => {
    await framesSettled();
    const before = await view3d();
    const box = await (await page.$('#timeline')).boundingBox();
    const y = box.y + box.height / 2;
    await page.mouse.move(box.x + box.width * 0.3, y);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.75, y, { steps: 40 });
    await page.mouse.up();
    const offset = Number(/^\+(\d+\.\d{3}) s$/.exec(await text('#time-offset'))[1]);
    expect(offset > 2.5 && offset < 3.5, `the time after the drag is +${offset} s`);
    const playhead = ticksOfIso(await text('#time-iso')) - start;
    await waitSweep(sweepStartsIn(playhead - 250_000n, playhead + 1n).at(-1));
    // whatever was asked for during the drag, the last is the playhead's
    for (let i = 0; i < 100 && seen.frames.at(-1) !== start + playhead; i++) await sleep(20);
    expectEqual(seen.frames.at(-1), start + playhead, 'the last frame asked for');
    await framesSettled();
    const share = await changed(before, await view3d());
    expect(share > 0.02, `only ${(share * 100).toFixed(2)}% of the 3D view changed`);
  });

  await check('the inspector shows the latest POSE at or before the playhead', async () => {
    await page.select('#inspector-channel', 'POSE');
    const playhead = ticksOfIso(await text('#time-iso'));
    const latest = poses.filter((event) => BigInt(event.time) <= playhead).at(-1);
    await waitText('#inspector-head', `POSE · event ${latest.event} · ${latest.iso} · pose · ${count(latest.bytes)} bytes`);
    const shown = JSON.parse(await text('#inspector-body'));
    expectEqual(shown, latest.message, 'the message shown');
    expect(BigInt(shown.timestamp) <= playhead, `timestamp ${shown.timestamp} after the playhead ${playhead}`);
  });

  await check('the trail keeps the sweeps before the current one', async () => {
    await page.click('#trail');
    await page.focus('#play');
    for (let i = 0; i < 3; i++) {
      const was = await text('#sweep-info');
      await page.keyboard.press('ArrowRight');
      await page.waitForFunction((w) => document.querySelector('#sweep-info').textContent !== w, {}, was);
    }
    await framesSettled();
    const withTrail = await view3d();
    await page.click('#trail');
    const share = await changed(withTrail, await view3d());
    expect(share > 0.005, `the trail changed only ${(share * 100).toFixed(2)}% of the 3D view`);
  });

  await check('one request at a time per endpoint', async () => {
    for (const [endpoint, most] of seen.most) {
      if (endpoint.startsWith('/api/') || endpoint.startsWith('image ')) expect(most <= 1, `${most} requests to ${endpoint} at once`);
    }
    expect(seen.most.has('/api/frame') && seen.most.has('image camera') && seen.most.has('/api/message'), `endpoints seen: ${[...seen.most.keys()]}`);
  });

  // what a user sees, before the orbiting below turns the view
  await page.screenshot({ path: screenshotPath });

  // The view draws only when something changes: orbiting it with the
  // mouse makes it draw every frame, which is what is timed.
  await check('frame rate of the 3D view with a full sweep', async () => {
    const sweep = await sweepShown();
    expect(sweep.count > 100_000, `the sweep shown has ${sweep.count} points`);
    const box = await (await page.$('#view3d')).boundingBox();
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    await page.mouse.move(x, y);
    await page.mouse.down();
    const timing = page.evaluate(
      () =>
        new Promise((resolve) => {
          let frames = 0;
          let t0 = 0;
          const tick = (now) => {
            if (t0 === 0) t0 = now;
            else frames++;
            if (now - t0 < 3000) requestAnimationFrame(tick);
            else resolve((frames * 1000) / (now - t0));
          };
          requestAnimationFrame(tick);
        }),
    );
    let done = false;
    timing.finally(() => (done = true));
    // to and fro, so that the view ends about where it was
    for (let i = 0; !done; i++) {
      await page.mouse.move(x + 120 * Math.sin(i / 10), y);
      await sleep(8);
    }
    await page.mouse.up();
    const fps = await timing;
    console.log(`player fps: ${fps.toFixed(1)} (${count(sweep.count)} points)`);
  });

  const other = await browser.newPage();
  const damagedSeen = watch(other);
  const damagedPage = reader(other, damagedSeen);
  await other.bringToFront();
  await other.goto(damagedBase, { waitUntil: 'load' });

  await check('a damaged log: the summary counts the damage', () => damagedPage.summaryShows(damagedInfo));

  await check('a damaged log: the timeline marks the damage inside the gap', async () => {
    await other.waitForFunction(() => document.querySelector('#timeline').height > 100);
    await sleep(100);
    const { damage, gap } = await damagedPage.timelineMarks();
    expect(damage.length > 0 && gap.length > 0, `${damage.length} red and ${gap.length} amber columns`);
    const [d0, d1] = [damage[0], damage.at(-1)];
    const [g0, g1] = [gap[0], gap.at(-1)];
    expect(d1 - d0 < 0.01, `the damage mark spans ${d0.toFixed(3)} to ${d1.toFixed(3)} of the width`);
    // 0.5 s cut from 4 s, the slowest channels' last events a little before
    expect(g1 - g0 > 0.09 && g1 - g0 < 0.17, `the gap spans ${g0.toFixed(3)} to ${g1.toFixed(3)} of the width`);
    expect(d0 > g0 && d1 < g1, `the damage mark (${d0.toFixed(3)}) is not inside the gap (${g0.toFixed(3)} to ${g1.toFixed(3)})`);
  });

  await check('no console error, page error or failed request', async () => {
    expect(problems.length === 0, problems.join('; '));
  });
} finally {
  console.log(`player_test: ${((Date.now() - started) / 1000).toFixed(1)} s, screenshot in ${screenshotPath}`);
  console.log(counts().line);
  await finish(counts().failed === 0 ? 0 : 1);
}
