// `ostrel export` to MCAP, read back independently of the writer: the
// MCAP library's stream reader parses every record and checks the chunk
// CRCs, its indexed reader goes through the summary, and a walk here checks
// the other CRCs, the offsets and the indexes record by record. Messages are decoded with protobufjs from the schemas
// stored in the file, and held against `ostrel cat` (the log's values) and
// `ostrel points` (the points) on a synthetic drive.
//
//   OSTREL_TOOL          the built ostrel
//   OSTREL_NODE_MODULES  the build's tests/mcap/node_modules
//   OSTREL_TEST_TMPDIR   scratch directory

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { check, counts, expect, expectEqual, json } from '../node_checks.mjs';

const started = Date.now();

function environment(name) {
  const value = process.env[name];
  if (!value) {
    console.error(`export_test: ${name} is not set`);
    process.exit(2);
  }
  return value;
}

const tool = environment('OSTREL_TOOL');
const nodeModules = environment('OSTREL_NODE_MODULES');
const scratchRoot = environment('OSTREL_TEST_TMPDIR');

// ESM ignores NODE_PATH: resolve from the build's packages explicitly.
const require = createRequire(path.join(nodeModules, 'resolve-from-here.js'));
const { McapIndexedReader, McapStreamReader } = require('@mcap/core');
const { crc32 } = require('@foxglove/crc');
const fzstd = require('fzstd');
const protobuf = require('protobufjs');
require('protobufjs/ext/descriptor');

function expectBytes(actual, wanted, what) {
  expect(actual.length === wanted.length, `${what}: ${actual.length} bytes, wanted ${wanted.length}`);
  if (Buffer.compare(Buffer.from(actual.buffer, actual.byteOffset, actual.length),
                     Buffer.from(wanted.buffer, wanted.byteOffset, wanted.length)) !== 0) {
    let i = 0;
    while (actual[i] === wanted[i]) i++;
    throw new Error(`${what}: bytes differ first at ${i} of ${wanted.length}`);
  }
}

fs.mkdirSync(scratchRoot, { recursive: true });
const scratch = fs.mkdtempSync(path.join(scratchRoot, 'mcap-export-'));
const inScratch = (name) => path.join(scratch, name);

function ostrel(...args) {
  try {
    return execFileSync(tool, args, { cwd: scratch, encoding: 'utf8', maxBuffer: 256 << 20, stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (error) {
    const how = error.status !== null ? `exited ${error.status}` : error.signal ? `was killed by ${error.signal}` : `did not run (${error.code})`;
    throw new Error(`ostrel ${args.join(' ')} ${how}: ${String(error.stderr ?? '').trim()}`);
  }
}

// ---- the log, read here ----------------------------------------------------

const kSyncWord = 0xeda1da01;

function logEvents(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const events = [];
  for (let at = 0; at < bytes.length;) {
    expect(view.getUint32(at) === kSyncWord, `no sync word at ${at} of the log`);
    const channelBytes = view.getInt32(at + 20);
    const payloadBytes = view.getInt32(at + 24);
    const channelAt = at + 28;
    events.push({
      number: view.getBigInt64(at + 4),
      time: view.getBigInt64(at + 12),
      channel: bytes.subarray(channelAt, channelAt + channelBytes).toString('latin1'),
      payload: bytes.subarray(channelAt + channelBytes, channelAt + channelBytes + payloadBytes),
    });
    at = channelAt + channelBytes + payloadBytes;
  }
  return events;
}

function logEvent(number, time, channel, payload) {
  const head = Buffer.alloc(28);
  head.writeUInt32BE(kSyncWord, 0);
  head.writeBigInt64BE(number, 4);
  head.writeBigInt64BE(time, 12);
  head.writeInt32BE(channel.length, 20);
  head.writeInt32BE(payload.length, 24);
  return Buffer.concat([head, Buffer.from(channel, 'latin1'), payload]);
}

// The configuration's `name { key = ["value", ...]; }` tree.
function parseConfig(text) {
  const tokens = text.replace(/#.*$/gm, '').match(/"(?:[^"\\]|\\.)*"|[{}[\];,=]|[^\s{}[\];,="]+/g) ?? [];
  let i = 0;
  const block = () => {
    const out = {};
    while (i < tokens.length && tokens[i] !== '}') {
      const name = tokens[i++];
      if (tokens[i] === '{') {
        i++;
        out[name] = block();
        expect(tokens[i++] === '}', `configuration: ${name} is not closed`);
      } else {
        expect(tokens[i++] === '=' && tokens[i++] === '[', `configuration: ${name} is not a list`);
        const values = [];
        while (tokens[i] !== ']') {
          const token = tokens[i++];
          if (token !== ',') values.push(JSON.parse(token));
        }
        i++;
        if (tokens[i] === ';') i++;
        out[name] = values;
      }
    }
    return out;
  };
  return block();
}

// ---- MCAP, walked here -----------------------------------------------------

const kMagic = Buffer.from([0x89, 0x4d, 0x43, 0x41, 0x50, 0x30, 0x0d, 0x0a]);
const Op = {
  Header: 0x01, Footer: 0x02, Schema: 0x03, Channel: 0x04, Message: 0x05, Chunk: 0x06, MessageIndex: 0x07,
  ChunkIndex: 0x08, Statistics: 0x0b, SummaryOffset: 0x0e, DataEnd: 0x0f,
};

class Fields {
  constructor(bytes, what) {
    this.bytes = bytes;
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.at = 0;
    this.what = what;
  }
  need(n) {
    expect(this.at + n <= this.bytes.length, `${this.what}: a field runs past the record`);
    this.at += n;
    return this.at - n;
  }
  u8() { return this.view.getUint8(this.need(1)); }
  u16() { return this.view.getUint16(this.need(2), true); }
  u32() { return this.view.getUint32(this.need(4), true); }
  u64() { return this.view.getBigUint64(this.need(8), true); }
  take(n) { const at = this.need(n); return this.bytes.subarray(at, at + n); }
  string() { return Buffer.from(this.take(this.u32())).toString('utf8'); }
  rest() { return this.take(this.bytes.length - this.at); }
  end() { expect(this.at === this.bytes.length, `${this.what}: ${this.bytes.length - this.at} bytes left over`); }
}

// Records back to back in bytes[from, to).
function walkRecords(bytes, from, to, where) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const records = [];
  for (let at = from; at < to;) {
    expect(to - at >= 9, `${where}: a record's opcode and length cut short at ${at}`);
    const length = view.getBigUint64(at + 1, true);
    expect(length <= BigInt(to - at - 9), `${where}: the record at ${at} (opcode ${bytes[at]}) runs past the end`);
    const size = 9 + Number(length);
    records.push({ op: bytes[at], offset: at, size, body: bytes.subarray(at + 9, at + size) });
    at += size;
  }
  return records;
}

// zstd frames are inflated once per file however many readers ask.
const inflated = new Map();
function unzstd(compressed, size) {
  const key = `${compressed.length}:${size}`;
  for (const entry of inflated.get(key) ?? []) if (Buffer.compare(entry.compressed, compressed) === 0) return entry.records;
  const records = fzstd.decompress(compressed, new Uint8Array(Number(size)));
  if (!inflated.has(key)) inflated.set(key, []);
  inflated.get(key).push({ compressed: Buffer.from(compressed), records });
  return records;
}

function walkFile(bytes) {
  expect(bytes.length >= 2 * kMagic.length, `${bytes.length} bytes is no MCAP file`);
  expect(kMagic.equals(bytes.subarray(0, 8)), 'the file does not start with the magic');
  expect(kMagic.equals(bytes.subarray(bytes.length - 8)), 'the file does not end with the magic');
  const top = walkRecords(bytes, 8, bytes.length - 8, 'the file');
  expect(top.length > 0 && top[0].op === Op.Header, 'the first record is not a header');
  expect(top.at(-1).op === Op.Footer, 'the last record before the closing magic is not the footer');
  expect(top.filter((r) => r.op === Op.Footer || r.op === Op.Header).length === 2, 'more than one header or footer');
  const dataEnds = top.filter((r) => r.op === Op.DataEnd);
  expect(dataEnds.length === 1, `${dataEnds.length} DataEnd records`);
  const dataEnd = top.indexOf(dataEnds[0]);

  const chunks = [];
  for (let i = 0; i < dataEnd; i++) {
    const record = top[i];
    if (record.op !== Op.Chunk) continue;
    const f = new Fields(record.body, `the chunk at ${record.offset}`);
    const chunk = {
      record, start: f.u64(), end: f.u64(), uncompressedSize: f.u64(), crc: f.u32(), compression: f.string(),
    };
    const compressed = f.take(Number(f.u64()));
    f.end();
    expect(chunk.compression === 'zstd', `the chunk at ${record.offset} is compressed with "${chunk.compression}"`);
    chunk.compressedSize = compressed.length;
    const records = unzstd(compressed, chunk.uncompressedSize);
    expect(BigInt(records.length) === chunk.uncompressedSize,
      `the chunk at ${record.offset} inflates to ${records.length} bytes, not ${chunk.uncompressedSize}`);
    expect(chunk.crc !== 0, `the chunk at ${record.offset} has no CRC`);
    chunk.records = walkRecords(records, 0, records.length, `the chunk at ${record.offset}`);
    chunk.messages = [];
    for (const inner of chunk.records) {
      expect([Op.Schema, Op.Channel, Op.Message].includes(inner.op),
        `opcode ${inner.op} inside the chunk at ${record.offset}`);
      if (inner.op !== Op.Message) continue;
      const m = new Fields(inner.body, 'a message');
      chunk.messages.push({ offset: inner.offset, channel: m.u16(), sequence: m.u32(), logTime: m.u64(),
        publishTime: m.u64(), size: inner.body.length - 22 });
    }
    // the message indexes after it
    chunk.indexes = [];
    for (let j = i + 1; j < dataEnd && top[j].op === Op.MessageIndex; j++) {
      const f2 = new Fields(top[j].body, `the message index at ${top[j].offset}`);
      const channel = f2.u16();
      const entries = [];
      const array = new Fields(f2.take(f2.u32()), `the message index at ${top[j].offset}`);
      while (array.at < array.bytes.length) entries.push({ logTime: array.u64(), offset: array.u64() });
      f2.end();
      chunk.indexes.push({ record: top[j], channel, entries });
    }
    chunks.push(chunk);
  }
  return { top, dataEnd, chunks };
}

// ---- reading a file --------------------------------------------------------

// Everything the checks look at, from the stream reader, the indexed reader
// and the walk, which must agree.
async function readMcap(name) {
  const bytes = fs.readFileSync(inScratch(name));
  inflated.clear();
  try {
    const walk = walkFile(bytes);

    const stream = new McapStreamReader({ validateCrcs: true, decompressHandlers: { zstd: unzstd } });
    // in pieces, as a stream comes
    const piece = 1 << 20;
    const streamed = { schemas: new Map(), channels: new Map(), messages: [], types: [] };
    for (let at = 0; at < bytes.length; at += piece) {
      stream.append(bytes.subarray(at, at + piece));
      for (let record; (record = stream.nextRecord());) {
        streamed.types.push(record.type);
        if (record.type === 'Schema') {
          streamed.schemas.set(record.id, record);
        } else if (record.type === 'Channel') {
          expect(record.schemaId === 0 || streamed.schemas.has(record.schemaId),
            `channel ${record.topic} names schema ${record.schemaId} before its record`);
          streamed.channels.set(record.id, record);
        } else if (record.type === 'Message') {
          streamed.messages.push(record);
        } else if (record.type === 'Footer') {
          streamed.footer = record;
        } else if (record.type === 'DataEnd') {
          streamed.dataEnd = record;
        }
      }
    }
    expect(stream.done(), `the stream reader did not reach the footer and closing magic (${stream.bytesRemaining()} bytes left)`);

    const readable = {
      size: async () => BigInt(bytes.length),
      read: async (offset, length) => {
        expect(offset + length <= BigInt(bytes.length), `a read of ${length} bytes at ${offset}, past the end (${bytes.length})`);
        return bytes.subarray(Number(offset), Number(offset + length));
      },
    };
    const indexed = await McapIndexedReader.Initialize({ readable, decompressHandlers: { zstd: unzstd } });
    const indexedMessages = [];
    for await (const message of indexed.readMessages()) indexedMessages.push(message);
    return { name, bytes, walk, streamed, indexed, indexedMessages, decoded: new Map() };
  } finally {
    inflated.clear();
  }
}

// The record structure, offsets and CRCs, from the walk and against what
// the readers found.
function checkStructure(file) {
  const { bytes, walk, streamed, indexed } = file;
  const { top, dataEnd } = walk;

  // DataEnd: the CRC of everything before it.
  const dataEndRecord = top[dataEnd];
  expect(streamed.dataEnd !== undefined, 'the stream reader saw no DataEnd');
  expect(streamed.dataEnd.dataSectionCrc !== 0, 'DataEnd carries no data section CRC');
  const dataCrc = crc32(bytes.subarray(0, dataEndRecord.offset));
  expect(dataCrc === streamed.dataEnd.dataSectionCrc,
    `data section CRC ${streamed.dataEnd.dataSectionCrc} in DataEnd, the bytes before it give ${dataCrc}`);

  // Footer: where the summary and its offsets start, and their CRC.
  const footer = streamed.footer;
  const footerRecord = top.at(-1);
  const summary = top.slice(dataEnd + 1, -1);
  expect(summary.length > 0, 'no summary section');
  expectEqual(footer.summaryStart, BigInt(summary[0].offset), 'footer summary_start');
  const firstOffset = summary.findIndex((r) => r.op === Op.SummaryOffset);
  expect(firstOffset > 0, 'no summary offset records');
  expectEqual(footer.summaryOffsetStart, BigInt(summary[firstOffset].offset), 'footer summary_offset_start');
  expect(summary.slice(firstOffset).every((r) => r.op === Op.SummaryOffset), 'records after the summary offsets');
  expect(footer.summaryCrc !== 0, 'the footer carries no summary CRC');
  const summaryCrc = crc32(bytes.subarray(summary[0].offset, footerRecord.offset + 1 + 8 + 8 + 8));
  expect(summaryCrc === footer.summaryCrc, `summary CRC ${footer.summaryCrc} in the footer, the bytes give ${summaryCrc}`);

  // Each summary offset covers exactly its group.
  const groups = summary.slice(0, firstOffset);
  const opcodes = [...new Set(groups.map((r) => r.op))];
  expectEqual([...indexed.summaryOffsetsByOpcode.keys()].sort(), opcodes.sort(), 'opcodes with a summary offset');
  for (const [opcode, offset] of indexed.summaryOffsetsByOpcode) {
    const members = groups.filter((r) => r.op === opcode);
    const start = BigInt(members[0].offset);
    const length = BigInt(members.at(-1).offset + members.at(-1).size) - start;
    expect(members.every((r, i) => i === 0 || r.offset === members[i - 1].offset + members[i - 1].size),
      `the summary's records of opcode ${opcode} are not together`);
    expectEqual([offset.groupStart, offset.groupLength], [start, length], `summary offset of opcode ${opcode}`);
  }
  for (const record of summary) {
    expect(![Op.Message, Op.Chunk, Op.MessageIndex, Op.Header, Op.DataEnd].includes(record.op),
      `opcode ${record.op} in the summary at ${record.offset}`);
  }

  // The data section: every message in a chunk, where the indexes find
  // it; those the stream reader gave, in that order.
  for (const record of top.slice(1, dataEnd)) {
    expect(record.op !== Op.Message, `a message outside the chunks at ${record.offset}`);
  }
  const walked = walk.chunks.flatMap((c) => c.messages);
  expectEqual(walked.map((m) => [m.channel, m.logTime, m.size]),
    streamed.messages.map((m) => [m.channelId, m.logTime, m.data.length]), 'messages walked vs streamed');
  for (const message of streamed.messages) {
    expect(message.publishTime === message.logTime, `a message on channel ${message.channelId} published at ${message.publishTime}, logged at ${message.logTime}`);
  }
}

// The summary (statistics, schemas, channels, chunk indexes) against the
// records, and the messages read through it against the streamed ones.
function checkSummary(file) {
  const { walk, streamed, indexed, indexedMessages } = file;
  const stats = indexed.statistics;
  expect(stats !== undefined, 'no statistics record');

  const counts = new Map();
  for (const m of streamed.messages) counts.set(m.channelId, (counts.get(m.channelId) ?? 0n) + 1n);
  const times = streamed.messages.map((m) => m.logTime);
  const min = times.reduce((a, b) => (b < a ? b : a), times[0] ?? 0n);
  const max = times.reduce((a, b) => (b > a ? b : a), times[0] ?? 0n);
  expectEqual(
    [stats.messageCount, stats.schemaCount, stats.channelCount, stats.chunkCount, stats.messageStartTime, stats.messageEndTime,
      stats.attachmentCount, stats.metadataCount],
    [BigInt(streamed.messages.length), streamed.schemas.size, streamed.channels.size, walk.chunks.length, min, max, 0, 0],
    'statistics: messages, schemas, channels, chunks, start, end, attachments, metadata');
  for (const id of stats.channelMessageCounts.keys()) expect(streamed.channels.has(id), `statistics count channel ${id}, which has no record`);
  for (const id of streamed.channels.keys()) {
    expectEqual(stats.channelMessageCounts.get(id) ?? 0n, counts.get(id) ?? 0n, `statistics: messages on channel ${id}`);
  }

  const schemaView = (s) => [s.id, s.name, s.encoding, Buffer.from(s.data).toString('base64')];
  expectEqual([...indexed.schemasById.values()].map(schemaView).sort(), [...streamed.schemas.values()].map(schemaView).sort(),
    'summary schemas vs the data section');
  const channelView = (c) => [c.id, c.topic, c.schemaId, c.messageEncoding, [...c.metadata]];
  expectEqual([...indexed.channelsById.values()].map(channelView).sort(), [...streamed.channels.values()].map(channelView).sort(),
    'summary channels vs the data section');

  // Chunk indexes: one per chunk, each pointing at it and at its message
  // indexes, whose entries point at its messages.
  expectEqual(indexed.chunkIndexes.map((c) => Number(c.chunkStartOffset)).sort((a, b) => a - b),
    walk.chunks.map((c) => c.record.offset), 'chunk index offsets vs the chunks');
  for (const index of indexed.chunkIndexes) {
    const chunk = walk.chunks.find((c) => BigInt(c.record.offset) === index.chunkStartOffset);
    const at = `the chunk at ${index.chunkStartOffset}`;
    expectEqual([index.chunkLength, index.compression, index.compressedSize, index.uncompressedSize],
      [BigInt(chunk.record.size), 'zstd', BigInt(chunk.compressedSize), chunk.uncompressedSize], `${at}: index length, compression, sizes`);
    const logTimes = chunk.messages.map((m) => m.logTime);
    const start = logTimes.length ? logTimes.reduce((a, b) => (b < a ? b : a)) : 0n;
    const end = logTimes.length ? logTimes.reduce((a, b) => (b > a ? b : a)) : 0n;
    expectEqual([index.messageStartTime, index.messageEndTime, chunk.start, chunk.end], [start, end, start, end],
      `${at}: start and end in its index and record vs its messages`);
    const indexBytes = chunk.indexes.reduce((n, i) => n + i.record.size, 0);
    expectEqual(index.messageIndexLength, BigInt(indexBytes), `${at}: message index length`);
    expectEqual([...index.messageIndexOffsets].sort((a, b) => a[0] - b[0]),
      chunk.indexes.map((i) => [i.channel, BigInt(i.record.offset)]).sort((a, b) => a[0] - b[0]), `${at}: message index offsets`);
    const byOffset = new Map(chunk.messages.map((m) => [m.offset, m]));
    const seen = new Set();
    for (const i of chunk.indexes) {
      for (const entry of i.entries) {
        const message = byOffset.get(Number(entry.offset));
        expect(message !== undefined, `${at}: channel ${i.channel}'s index points at ${entry.offset}, where no message starts`);
        expect(message.channel === i.channel && message.logTime === entry.logTime,
          `${at}: channel ${i.channel}'s index entry (${entry.logTime}, ${entry.offset}) is a message of channel ${message.channel} at ${message.logTime}`);
        seen.add(message.offset);
      }
    }
    expect(seen.size === chunk.messages.length && chunk.indexes.reduce((n, i) => n + i.entries.length, 0) === seen.size,
      `${at}: ${chunk.messages.length} messages, ${seen.size} of them indexed`);
  }

  // Through the index: the streamed messages in log-time order (file order
  // among equal times).
  const ordered = streamed.messages.map((m, i) => [m, i]).sort(([a, i], [b, j]) => (a.logTime < b.logTime ? -1 : a.logTime > b.logTime ? 1 : i - j));
  expect(indexedMessages.length === ordered.length, `${indexedMessages.length} messages through the index, ${ordered.length} streamed`);
  for (let k = 0; k < ordered.length; k++) {
    const [s] = ordered[k];
    const x = indexedMessages[k];
    expect(x.channelId === s.channelId && x.logTime === s.logTime && x.sequence === s.sequence,
      `message ${k} in log-time order: channel ${x.channelId} at ${x.logTime} through the index, channel ${s.channelId} at ${s.logTime} streamed`);
    expectBytes(x.data, s.data, `message ${k} in log-time order (channel ${s.channelId} at ${s.logTime})`);
  }
}

// ---- decoding --------------------------------------------------------------

function topics(file) {
  return new Map([...file.streamed.channels.values()].map((c) => [c.topic, c]));
}

function messagesOf(file, topic) {
  const channel = topics(file).get(topic);
  expect(channel !== undefined, `${file.name} has no topic ${topic}`);
  return file.streamed.messages.filter((m) => m.channelId === channel.id);
}

// Decoded from the file's own schema of the topic.
function decoded(file, topic) {
  if (file.decoded.has(topic)) return file.decoded.get(topic);
  const channel = topics(file).get(topic);
  expect(channel !== undefined, `${file.name} has no topic ${topic}`);
  const schema = file.streamed.schemas.get(channel.schemaId);
  expect(schema !== undefined, `${topic} has no schema`);
  const root = protobuf.Root.fromDescriptor(schema.data);
  root.resolveAll();
  const type = root.lookupType(schema.name);
  const out = messagesOf(file, topic).map((m) => ({ logTime: m.logTime, message: type.decode(m.data) }));
  file.decoded.set(topic, out);
  return out;
}

const big = (v) => BigInt(v?.toString() ?? 0);
const stampNs = (t) => big(t?.seconds) * 1_000_000_000n + BigInt(t?.nanos ?? 0);
const xyz = (v) => [v?.x ?? 0, v?.y ?? 0, v?.z ?? 0];
const xyzw = (q) => [q?.x ?? 0, q?.y ?? 0, q?.z ?? 0, q?.w ?? 0];

// ---- the drive -------------------------------------------------------------

let logBytes, events, config, logChannels, firstTime, exportOut, catted;
await check('setup: a synthetic drive, its export, points and cat', () => {
  ostrel('synth', '-o', 'drive.log', '--seconds', '2');
  logBytes = fs.readFileSync(inScratch('drive.log'));
  events = logEvents(logBytes);
  config = parseConfig(fs.readFileSync(inScratch('drive.cfg'), 'utf8'));
  logChannels = [...new Set(events.map((e) => e.channel))];
  firstTime = events[0].time;
  exportOut = ostrel('export', 'drive.log', '--config', 'drive.cfg', '-o', 'drive.mcap');
  ostrel('points', 'drive.log', '--config', 'drive.cfg', '-o', 'cloud.ply', '--per-sweep', 'sweeps');
  catted = ostrel('cat', 'drive.log', '-x', 'VELODYNE', '--format', 'ndjson').trim().split('\n').map((line) => JSON.parse(line));
});
if (counts().failed > 0) {
  console.log(counts().line);
  process.exit(1);
}
const nsOf = (us) => BigInt(us) * 1000n;
const catOf = (channel) => catted.filter((e) => e.channel === channel);

function plyBody(name) {
  const bytes = fs.readFileSync(inScratch(name));
  const end = bytes.indexOf('end_header\n');
  expect(end > 0, `${name} has no end_header`);
  const vertices = Number(/element vertex (\d+)/.exec(bytes.subarray(0, end).toString('latin1'))[1]);
  return { body: bytes.subarray(end + 'end_header\n'.length), vertices };
}

// The exporter's summary on standard output: topic, schema, messages.
function summaryTable(out) {
  return out.split('\n').map((line) => /^ {2}(\S+)\s+(foxglove\.\w+|\(raw, ostrel-raw\))\s+(\d+)$/.exec(line)).filter(Boolean)
    .map(([, topic, schema, n]) => [topic, schema.startsWith('(') ? '' : schema, Number(n)]);
}

// Later checks on a file that could not be read fail with this.
const unread = (name) => new Proxy({}, {
  get: (_, key) => {
    if (key === 'then') return undefined;  // not a promise
    throw new Error(`${name} was not read`);
  },
});
async function readChecked(name, what, make = () => {}) {
  let file = unread(name);
  await check(`${name}${what}: the stream and indexed readers read it through`, async () => {
    make();
    file = await readMcap(name);
  });
  await check(`${name}: every record parses; the DataEnd, chunk and summary CRCs hold; offsets point at their records`, () => checkStructure(file));
  await check(`${name}: statistics, schemas, channels and chunk indexes agree with the records; the index reads the same messages`, () => checkSummary(file));
  return file;
}

const drive = await readChecked('drive.mcap', '');

const kSchemaOf = {
  POSE: 'foxglove.PoseInFrame', '/tf': 'foxglove.FrameTransform', '/tf_static': 'foxglove.FrameTransform',
  GPS_TO_LOCAL: 'foxglove.LocationFix', LASER: 'foxglove.LaserScan', CAMERA: 'foxglove.RawImage',
  'CAMERA/calibration': 'foxglove.CameraCalibration', VELODYNE: 'foxglove.PointCloud',
};

await check('topics: the log\'s channels, /tf, /tf_static and CAMERA/calibration, protobuf of their schemas, as the summary printed', () => {
  const found = topics(drive);
  expectEqual([...found.keys()].sort(), [...logChannels, '/tf', '/tf_static', 'CAMERA/calibration'].sort(), 'topics');
  for (const [topic, channel] of found) {
    const schema = drive.streamed.schemas.get(channel.schemaId);
    expectEqual([channel.messageEncoding, schema?.encoding, schema?.name], ['protobuf', 'protobuf', kSchemaOf[topic]], `${topic}: encodings and schema`);
  }
  const names = [...drive.streamed.schemas.values()].map((s) => s.name);
  expect(new Set(names).size === names.length, `a schema written twice: ${names}`);
  const table = summaryTable(exportOut);
  expectEqual(table.map(([t]) => t).sort(), [...found.keys()].sort(), 'topics the export printed');
  for (const [topic, schema, n] of table) {
    expectEqual([schema, n], [kSchemaOf[topic], messagesOf(drive, topic).length], `${topic}: schema and messages printed vs in the file`);
  }
});

await check('point clouds: one per revolution, sweep by sweep the points of `ostrel points`, its fields and the local frame', () => {
  const clouds = decoded(drive, 'VELODYNE');
  const revolutions = Number(/in (\d+) revolutions/.exec(exportOut)?.[1]);
  const points = Number(/(\d+) points from/.exec(exportOut)?.[1]);
  expectEqual(clouds.length, revolutions, 'point clouds vs the revolutions reported');
  const sweeps = fs.readdirSync(inScratch('sweeps')).filter((f) => f.endsWith('.ply')).sort();
  expectEqual(sweeps.length, clouds.length, 'point clouds vs `points --per-sweep` files');
  const fields = [['x', 0, 7], ['y', 4, 7], ['z', 8, 7], ['intensity', 12, 7], ['ring', 16, 3], ['laser', 18, 3], ['time', 20, 8]];
  for (const [i, { logTime, message }] of clouds.entries()) {
    const what = `cloud ${i}`;
    expectEqual([message.frame_id, message.point_stride, message.fields.map((f) => [f.name, f.offset ?? 0, f.type])],
      ['local', 28, fields], `${what}: frame, stride, fields`);
    expectEqual([xyz(message.pose?.position), xyzw(message.pose?.orientation)], [[0, 0, 0], [0, 0, 0, 1]], `${what}: pose`);
    expectEqual(stampNs(message.timestamp), logTime, `${what}: timestamp vs log time`);
    // sweep_NNNNNN_S.SSSSSSs.ply: the sweep's start after the log's first event
    const [, seconds, micros] = /^sweep_\d+_(\d+)\.(\d{6})s\.ply$/.exec(sweeps[i]);
    expectEqual(logTime, nsOf(firstTime + BigInt(seconds) * 1_000_000n + BigInt(micros)), `${what}: log time vs ${sweeps[i]}`);
    expectBytes(message.data, plyBody(path.join('sweeps', sweeps[i])).body, `${what}: data vs ${sweeps[i]}`);
  }
  const all = Buffer.concat(clouds.map((c) => c.message.data));
  const ply = plyBody('cloud.ply');
  expectEqual([all.length / 28, ply.vertices], [points, points], 'points in the clouds and cloud.ply vs reported');
  expectBytes(all, ply.body, 'the clouds one after another vs cloud.ply');
});

await check('poses: PoseInFrame per POSE event, its values; /tf local -> body, one per pose', () => {
  const wanted = catOf('POSE');
  expect(wanted.length > 0, 'no POSE events');
  const poses = decoded(drive, 'POSE');
  const transforms = decoded(drive, '/tf');
  expectEqual([poses.length, transforms.length], [wanted.length, wanted.length], 'poses and transforms vs POSE events');
  for (const [i, event] of wanted.entries()) {
    const time = nsOf(event.time);
    const o = event.message.orientation;  // w, x, y, z
    const position = event.message.position;
    const rotation = [o[1], o[2], o[3], o[0]];
    const { logTime, message } = poses[i];
    expectEqual([logTime, stampNs(message.timestamp), message.frame_id, xyz(message.pose?.position), xyzw(message.pose?.orientation)],
      [time, time, 'local', position, rotation], `pose ${i}`);
    const t = transforms[i];
    expectEqual([t.logTime, stampNs(t.message.timestamp), t.message.parent_frame_id, t.message.child_frame_id,
      xyz(t.message.translation), xyzw(t.message.rotation)], [time, time, 'local', 'body', position, rotation], `/tf ${i}`);
  }
});

await check('images: RawImage per CAMERA event, its pixels; CameraCalibration from the configuration beside each', () => {
  const wanted = catOf('CAMERA');
  expect(wanted.length > 0, 'no CAMERA events');
  const images = decoded(drive, 'CAMERA');
  const calibrations = decoded(drive, 'CAMERA/calibration');
  expectEqual([images.length, calibrations.length], [wanted.length, wanted.length], 'images and calibrations vs CAMERA events');
  const c = config.cameras.camera;
  const [fx, fy] = c.focal_length.map(Number);
  const [cx, cy] = c.principal_point.map(Number);
  const k = [fx, Number(c.skew[0]), cx, 0, fy, cy, 0, 0, 1];
  for (const [i, event] of wanted.entries()) {
    const time = nsOf(event.time);
    const e = event.message;
    expect(e.fourcc === 'GREY', `CAMERA event ${i} is ${e.fourcc}`);
    const { logTime, message } = images[i];
    expectEqual([logTime, stampNs(message.timestamp), message.frame_id, message.width, message.height, message.step, message.encoding],
      [time, time, 'camera', e.width, e.height, e.stride, 'mono8'], `image ${i}`);
    expectBytes(message.data, Buffer.from(e.data, 'hex'), `image ${i}: pixels`);
    const cal = calibrations[i];
    expectEqual([cal.logTime, stampNs(cal.message.timestamp), cal.message.frame_id, cal.message.width, cal.message.height, cal.message.K],
      [time, time, 'camera', Number(c.width[0]), Number(c.height[0]), k], `calibration ${i}`);
    expectEqual(cal.message.P, [...k.slice(0, 3), 0, ...k.slice(3, 6), 0, ...k.slice(6), 0], `calibration ${i}: P`);
  }
});

await check('laser scans and GPS fixes: the LASER ranges and intensities, the fix\'s latitude, longitude and altitude', () => {
  const lasers = catOf('LASER');
  expect(lasers.length > 0, 'no LASER events');
  const scans = decoded(drive, 'LASER');
  expectEqual(scans.length, lasers.length, 'scans vs LASER events');
  for (const [i, event] of lasers.entries()) {
    const time = nsOf(event.time);
    const e = event.message;
    const { logTime, message } = scans[i];
    expectEqual([logTime, stampNs(message.timestamp), message.ranges, message.intensities, message.start_angle],
      [time, time, e.ranges, e.intensities, e.first_angle], `scan ${i}`);
    const end = e.first_angle + e.angle_step * (e.ranges.length - 1);
    expect(Math.abs(message.end_angle - end) < 1e-5, `scan ${i}: end angle ${message.end_angle}, wanted ${end}`);
  }
  const gps = catOf('GPS_TO_LOCAL');
  expect(gps.length > 0, 'no GPS_TO_LOCAL events');
  const fixes = decoded(drive, 'GPS_TO_LOCAL');
  expectEqual(fixes.length, gps.length, 'fixes vs GPS_TO_LOCAL events');
  for (const [i, event] of gps.entries()) {
    const time = nsOf(event.time);
    const { logTime, message } = fixes[i];
    expectEqual([logTime, stampNs(message.timestamp), message.latitude, message.longitude, message.altitude],
      [time, time, ...event.message.gps_fix.slice(0, 3)], `fix ${i}`);
    // The log's covariance over latitude, longitude and altitude, as east
    // (longitude), north (latitude), up.
    const c = event.message.gps_covariance;
    const order = [1, 0, 2];
    expectEqual(message.position_covariance, order.flatMap((r) => order.map((k) => c[r][k])), `fix ${i}: covariance`);
  }
});

// A sensor's placement in the body frame from the configuration's chain
// of relative_to, as a rotation matrix and a translation.
function placement(name) {
  const calibration = config.calibration;
  const entry = calibration[name];
  const [r, p, y] = entry.rpy.map((d) => (Number(d) * Math.PI) / 180);
  const [cr, sr, cp, sp, cy, sy] = [Math.cos(r), Math.sin(r), Math.cos(p), Math.sin(p), Math.cos(y), Math.sin(y)];
  // Rz(yaw) Ry(pitch) Rx(roll)
  const R = [
    [cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr],
    [sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr],
    [-sp, cp * sr, cp * cr],
  ];
  const t = entry.position.map(Number);
  const parent = (entry.relative_to ?? calibration.relative_to)[0];
  if (parent === 'body') return { R, t };
  const up = placement(parent);
  const mul = (A, B) => A.map((row) => [0, 1, 2].map((j) => row.reduce((s, a, k) => s + a * B[k][j], 0)));
  return { R: mul(up.R, R), t: up.R.map((row, i) => row.reduce((s, a, k) => s + a * t[k], up.t[i])) };
}

await check('/tf_static: each configured sensor once under body, placed as the configuration says', () => {
  const statics = decoded(drive, '/tf_static');
  const sensors = Object.keys(config.calibration).filter((k) => !Array.isArray(config.calibration[k]));
  expectEqual(statics.map((s) => s.message.child_frame_id).sort(), sensors.sort(), 'static frames');
  for (const { logTime, message } of statics) {
    const name = message.child_frame_id;
    expectEqual([logTime, stampNs(message.timestamp), message.parent_frame_id], [nsOf(firstTime), nsOf(firstTime), 'body'], name);
    const { R, t } = placement(name);
    const translation = xyz(message.translation);
    expect(translation.every((v, i) => Math.abs(v - t[i]) < 1e-9), `${name}: translation ${translation}, wanted ${t}`);
    // the quaternion as a rotation matrix
    const [x, y, z, w] = xyzw(message.rotation);
    expect(Math.abs(x * x + y * y + z * z + w * w - 1) < 1e-9, `${name}: rotation ${[x, y, z, w]} is not a unit quaternion`);
    const Q = [
      [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
      [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
      [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ];
    expect(Q.every((row, i) => row.every((v, j) => Math.abs(v - R[i][j]) < 1e-9)), `${name}: rotation ${json(Q)}, wanted ${json(R)}`);
  }
});

// ---- options ---------------------------------------------------------------

const windowStart = nsOf(firstTime + 500_000n);
const windowEnd = nsOf(firstTime + 1_500_000n);
let windowOut = '';
const windowed = await readChecked('window.mcap', ' (--start +0.5s --end +1.5s)', () => {
  windowOut = ostrel('export', 'drive.log', '--config', 'drive.cfg', '-o', 'window.mcap', '--start', '+0.5s', '--end', '+1.5s');
  ostrel('points', 'drive.log', '--config', 'drive.cfg', '-o', 'window.ply', '--start', '+0.5s', '--end', '+1.5s');
});

await check('a window: the messages of its times, the same as in the whole export; the points of `points` in that window', () => {
  for (const m of windowed.streamed.messages) {
    expect(m.logTime >= windowStart && m.logTime < windowEnd, `a message at ${m.logTime}, outside [${windowStart}, ${windowEnd})`);
  }
  expectEqual([...topics(windowed).keys()].sort(), [...topics(drive).keys()].sort(), 'topics');
  for (const topic of topics(drive).keys()) {
    if (topic === '/tf_static' || topic === 'VELODYNE') continue;
    const inWindow = messagesOf(drive, topic).filter((m) => m.logTime >= windowStart && m.logTime < windowEnd);
    const got = messagesOf(windowed, topic);
    expectEqual(got.map((m) => m.logTime), inWindow.map((m) => m.logTime), `${topic}: log times`);
    got.forEach((m, i) => expectBytes(m.data, inWindow[i].data, `${topic} at ${m.logTime}`));
  }
  // the sensor frames, stamped at the window's start
  const statics = decoded(windowed, '/tf_static');
  const whole = decoded(drive, '/tf_static');
  expectEqual(statics.map((s) => [s.logTime, stampNs(s.message.timestamp)]), whole.map(() => [windowStart, windowStart]), '/tf_static times');
  expectEqual(statics.map((s) => [s.message.child_frame_id, s.message.translation, s.message.rotation]),
    whole.map((s) => [s.message.child_frame_id, s.message.translation, s.message.rotation]), '/tf_static placements');
  // Clouds: the revolutions in between are those of the whole export; the
  // ones at the edges are cut where the window cuts them, as `points` does.
  const clouds = decoded(windowed, 'VELODYNE');
  const revolutions = Number(/in (\d+) revolutions/.exec(windowOut)?.[1]);
  expectEqual(clouds.length, revolutions, 'point clouds vs the revolutions reported');
  const wholeClouds = new Map(decoded(drive, 'VELODYNE').map((c) => [c.logTime, c.message.data]));
  const inner = clouds.slice(1, -1);
  expect(inner.length >= 8, `${inner.length} whole revolutions inside a one-second window`);
  for (const c of inner) {
    expect(wholeClouds.has(c.logTime), `a cloud at ${c.logTime}, where the whole export has none`);
    expectBytes(c.message.data, wholeClouds.get(c.logTime), `the cloud at ${c.logTime} vs the whole export's`);
  }
  expectBytes(Buffer.concat(clouds.map((c) => c.message.data)), plyBody('window.ply').body, 'the clouds one after another vs window.ply');
});

const nocamera = await readChecked('nocamera.mcap', ' (-x CAMERA, the same window)', () =>
  ostrel('export', 'drive.log', '--config', 'drive.cfg', '-o', 'nocamera.mcap', '-x', 'CAMERA', '--start', '+0.5s', '--end', '+1.5s'));
await check('-x CAMERA: neither camera topic, the others as they were', () => {
  const file = nocamera;
  const kept = [...topics(windowed).keys()].filter((t) => !t.startsWith('CAMERA'));
  expectEqual([...topics(file).keys()].sort(), kept.sort(), 'topics');
  expect(![...file.streamed.schemas.values()].some((s) => /RawImage|CameraCalibration/.test(s.name)), 'a camera schema is written');
  for (const topic of kept) {
    const a = messagesOf(file, topic);
    const b = messagesOf(windowed, topic);
    expectEqual(a.map((m) => m.logTime), b.map((m) => m.logTime), `${topic}: log times`);
    a.forEach((m, i) => expectBytes(m.data, b[i].data, `${topic} at ${m.logTime}`));
  }
});

// Two events on a channel that no known type is on, after the drive.
const last = events.at(-1);
const payloads = [Buffer.from(Array.from({ length: 64 }, (_, i) => (i * 37 + 11) & 0xff)), Buffer.from([7])];
const added = payloads.map((p, i) => ({ number: last.number + 1n + BigInt(i), time: last.time + 1000n * BigInt(i + 1), payload: p }));
let rawOut = '';
const raw = await readChecked('raw.mcap', ' (a channel of unknown payloads)', () => {
  const unnamed = logEvent(last.number + 3n, last.time + 3000n, Buffer.from('bad\xffname', 'latin1'), payloads[1]);
  fs.writeFileSync(inScratch('raw.log'), Buffer.concat([logBytes, ...added.map((e) => logEvent(e.number, e.time, 'CAN', e.payload)), unnamed]));
  rawOut = ostrel('export', 'raw.log', '--config', 'drive.cfg', '-o', 'raw.mcap', '-c', '^CAN$', '-c', '^POSE$', '-c', '^bad');
});
await check('a channel of unknown payloads: a raw channel (no schema, ostrel-raw), each message the payload', () => {
  const file = raw;
  const out = rawOut;
  expectEqual([...topics(file).keys()].sort(), ['/tf', '/tf_static', 'CAN', 'POSE', 'bad\\xffname'], 'topics');
  // A name that is not UTF-8: its escaped form, its bytes in the metadata.
  const unnamedChannel = topics(file).get('bad\\xffname');
  expectEqual([...unnamedChannel.metadata.entries()], [['ostrel.channel_hex', '626164ff6e616d65']], 'bad name: metadata');
  const channel = topics(file).get('CAN');
  expectEqual([channel.schemaId, channel.messageEncoding], [0, 'ostrel-raw'], 'CAN: schema and encoding');
  expect(summaryTable(out).some(([t, s, n]) => t === 'CAN' && s === '' && n === 2), `the export's summary has no raw CAN line: ${out}`);
  const messages = messagesOf(file, 'CAN');
  const catRaw = ostrel('cat', 'raw.log', '-c', '^CAN$', '--format', 'ndjson').trim().split('\n').map((l) => JSON.parse(l));
  expectEqual(messages.map((m) => m.logTime), added.map((e) => nsOf(e.time)), 'CAN: log times');
  expectEqual(catRaw.map((e) => [e.type, e.payload]), added.map((e) => ['unknown', e.payload.toString('hex')]), 'CAN events as cat reads them');
  messages.forEach((m, i) => expectBytes(m.data, added[i].payload, `CAN message ${i}`));
  expectEqual(decoded(file, 'POSE').length, catOf('POSE').length, 'POSE messages beside it');
});

await check('the same export twice, and with -j 1, gives the same bytes', () => {
  ostrel('export', 'drive.log', '--config', 'drive.cfg', '-o', 'again.mcap');
  ostrel('export', 'drive.log', '--config', 'drive.cfg', '-o', 'serial.mcap', '-j', '1');
  expectBytes(fs.readFileSync(inScratch('again.mcap')), drive.bytes, 'again.mcap vs drive.mcap');
  expectBytes(fs.readFileSync(inScratch('serial.mcap')), drive.bytes, 'serial.mcap (-j 1) vs drive.mcap');
});

console.log(`export_test: ${((Date.now() - started) / 1000).toFixed(1)} s`);
console.log(counts().line);
if (counts().failed === 0) fs.rmSync(scratch, { recursive: true, force: true });
process.exit(counts().failed === 0 ? 0 : 1);
