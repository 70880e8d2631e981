// The checks the Node test scripts share: named checks that report and
// count rather than stop at the first failure, and their assertions.
let passed = 0;
let failed = 0;

export async function check(name, body) {
  const t0 = Date.now();
  try {
    await body();
    passed++;
    console.log(`ok      ${name} (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
  } catch (error) {
    failed++;
    console.log(`FAILED  ${name}: ${error instanceof Error ? error.message : error}`);
  }
}

export function expect(condition, message) {
  if (!condition) throw new Error(message);
}

export const json = (value) => JSON.stringify(value, (_, v) => (typeof v === 'bigint' ? String(v) : v));

export function expectEqual(actual, wanted, what) {
  const a = json(actual);
  const w = json(wanted);
  if (a !== w) throw new Error(`${what}: ${a}, wanted ${w}`);
}

// The checks so far, and their line for the end of a run.
export function counts() {
  return { passed, failed, line: `${passed} passed, ${failed} failed` };
}
