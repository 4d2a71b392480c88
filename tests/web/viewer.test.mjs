// The browser viewer's decoder, envelope and chunk reassembly on packets made by the
// presenter's own encoder (written by web_fixture at test time).
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const view = path.join(here, '..', '..', 'web', 'view');
const { Decoder, MSG } = await import(path.join(view, 'decoder.js'));
const { unwrapEnvelope, parseEnvelope } = await import(path.join(view, 'envelope.js'));
const { ChunkAssembler, receiveChunk } = await import(path.join(view, 'chunks.js'));
const { InputQueue, virtualKey, wheelNotches } = await import(path.join(view, 'input.js'));
const { Session, encodeQueryValue } = await import(path.join(view, 'session.js'));

let dir;
let manifest;
const file = (name) => new Uint8Array(readFileSync(path.join(dir, name)));

before(() => {
  const fixture = process.env.PLEXON_WEB_FIXTURE;
  assert.ok(fixture, 'PLEXON_WEB_FIXTURE names the fixture program');
  dir = mkdtempSync(path.join(tmpdir(), 'plexon-web-'));
  execFileSync(fixture, [dir]);
  manifest = JSON.parse(readFileSync(path.join(dir, 'manifest.json'), 'utf8'));
});

// Splits a stream of concatenated packets as the encoder sent them: the fixture joins packets,
// and the decoder takes any run of whole messages as one packet.
function decoderWithLog() {
  const events = { fullRequests: 0, resized: [], control: [], log: [] };
  const decoder = new Decoder({
    requestFullUpdate: () => events.fullRequests++,
    resized: (w, h) => events.resized.push([w, h]),
    remoteControl: (enable, name) => events.control.push([enable, name]),
    log: (t) => events.log.push(t),
  });
  return { decoder, events };
}

function message(type, body) {
  const out = new Uint8Array(8 + body.length);
  const v = new DataView(out.buffer);
  v.setUint32(0, type, true);
  v.setUint32(4, body.length, true);
  out.set(body, 8);
  return out;
}
function ints(...values) {
  const out = new Uint8Array(4 * values.length);
  const v = new DataView(out.buffer);
  values.forEach((x, i) => v.setInt32(4 * i, x, true));
  return out;
}
function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}

test('every depth decodes the encoder\'s full and partial updates to its image', () => {
  assert.deepEqual(manifest.depths.map((d) => d.depth), [4, 8, 16, 24, 32]);
  for (const d of manifest.depths) {
    const { decoder, events } = decoderWithLog();
    const full = decoder.parse(file(d.full));
    assert.ok(full.consumed, `depth ${d.depth}`);
    assert.deepEqual(events.resized.at(-1), [d.width, d.height]);
    assert.equal(decoder.image.fourBit, d.depth === 4);
    assert.deepEqual(Buffer.from(decoder.image.rgba), Buffer.from(file(d.fullImage)),
      `full image at depth ${d.depth}`);
    const partial = decoder.parse(file(d.partial));
    assert.ok(partial.consumed);
    assert.ok(partial.ended);
    assert.ok(partial.dirty.length > 0);
    assert.deepEqual(Buffer.from(decoder.image.rgba), Buffer.from(file(d.partialImage)),
      `partial update at depth ${d.depth}`);
    assert.equal(events.fullRequests, 0);
    assert.equal(decoder.refused, 0);
  }
});

// The messages of a packet, as [type, whole message] pairs.
function messages(packet) {
  const out = [];
  for (let at = 0; at < packet.length;) {
    const v = new DataView(packet.buffer, packet.byteOffset + at, 8);
    const end = at + 8 + v.getUint32(4, true);
    out.push([v.getUint32(0, true), packet.subarray(at, end)]);
    at = end;
  }
  return out;
}

test('a new header over an image of the same size starts as a fresh one would', () => {
  for (const d of manifest.depths) {
    const header = messages(file(d.full)).find(([type]) => type === MSG.BitmapInfoHeader)[1];
    const fresh = decoderWithLog().decoder;
    fresh.parse(header);
    const { decoder } = decoderWithLog();
    decoder.parse(file(d.full));
    decoder.parse(file(d.partial));
    decoder.parse(header);
    assert.deepEqual(Buffer.from(decoder.image.bits), Buffer.from(fresh.image.bits));
    assert.deepEqual(Buffer.from(decoder.image.rgba), Buffer.from(fresh.image.rgba),
      `header alone at depth ${d.depth}`);
    decoder.parse(file(d.full));
    assert.deepEqual(Buffer.from(decoder.image.rgba), Buffer.from(file(d.fullImage)),
      `full image again at depth ${d.depth}`);
  }
});

test('a colour table recolours an 8-bit image', () => {
  const d = manifest.depths.find((x) => x.depth === 8);
  const { decoder } = decoderWithLog();
  decoder.parse(file(d.full));
  const table = new Uint8Array(8 + 256 * 4);
  new DataView(table.buffer).setUint32(4, 255, true);
  for (let i = 0; i < 256; i++) table.set([i, 255 - i, 7, 0], 8 + 4 * i); // B G R X
  assert.ok(decoder.parse(message(MSG.ColorTable, table)).consumed);
  const bits = decoder.image.bits;
  const stride = decoder.image.stride;
  // Top-left pixel is the last memory row's first byte.
  const index = bits[(d.height - 1) * stride];
  assert.deepEqual([...decoder.image.rgba.subarray(0, 4)], [7, 255 - index, index, 255]);
});

test('cursor shape, position and the remote-control grant', () => {
  const d = manifest.depths.find((x) => x.depth === 32);
  const { decoder, events } = decoderWithLog();
  // Before any image, cursor data asks for a full update, once.
  decoder.parse(file(manifest.cursor));
  decoder.parse(file(manifest.cursor));
  assert.equal(events.fullRequests, 1);
  decoder.parse(file(d.full));
  const result = decoder.parse(file(manifest.cursor));
  assert.ok(result.consumed && result.cursor);
  const c = decoder.cursor;
  assert.deepEqual([c.width, c.height, c.hotX, c.hotY], [8, 8, 3, 4]);
  assert.deepEqual([c.x, c.y], [20, 22]); // the position message came after the shape
  assert.deepEqual([...c.rgba.subarray(0, 4)].at(3), 0); // the border is transparent
  const inner = 4 * (8 * 3 + 3);
  assert.deepEqual([...c.rgba.subarray(inner, inner + 4)], [0x12, 0x34, 0x56, 255]);
  // Each of the three packets carried the grant, to the name as written.
  assert.deepEqual(events.control, Array(3).fill([true, 'Guest']));
});

test('messages that do not fit are dropped without throwing', () => {
  const d = manifest.depths.find((x) => x.depth === 24);
  const cases = [
    { name: 'rectangle outside the image', packet: message(MSG.BitmapRect, concat(ints(70, 0, 10, 1), new Uint8Array(30))), full: 1 },
    { name: 'rectangle longer than its message', packet: message(MSG.BitmapRect, concat(ints(0, 0, 4, 4), new Uint8Array(10))), full: 1 },
    { name: 'negative rectangle', packet: message(MSG.BitmapRect, concat(ints(-1, 0, 1, 1), new Uint8Array(3))), full: 1 },
    { name: 'image data of the wrong length', packet: message(MSG.BitmapImageData, new Uint8Array(10)), full: 1 },
    { name: 'colour table on a 24-bit image', packet: message(MSG.ColorTable, concat(ints(0, 0), new Uint8Array(4))), full: 0 },
    { name: 'remote-control name past its message', packet: message(MSG.RemoteControl, concat(ints(1, 50), new Uint8Array(3))), full: 0 },
    { name: 'cursor data of the wrong size', packet: message(MSG.CursorData, new Uint8Array(44)), full: 0 },
    { name: 'zero-height header', packet: message(MSG.BitmapInfoHeader, concat(ints(40, 10, 0), new Uint8Array(28))), full: 0 },
  ];
  for (const c of cases) {
    const { decoder, events } = decoderWithLog();
    decoder.parse(file(d.full));
    const before = Buffer.from(decoder.image.rgba);
    assert.doesNotThrow(() => decoder.parse(c.packet), c.name);
    assert.equal(events.fullRequests, c.full, c.name);
    if (c.name !== 'zero-height header')
      assert.deepEqual(Buffer.from(decoder.image.rgba), before, c.name);
  }
});

test('truncated packets keep what came before and end there', () => {
  const d = manifest.depths.find((x) => x.depth === 24);
  const whole = file(d.full);
  const resize = message(MSG.Resize, ints(300, 200));
  for (const cut of [1, 3, 7]) {
    const { decoder, events } = decoderWithLog();
    const result = decoder.parse(concat(resize, whole.subarray(0, cut)));
    assert.equal(result.consumed, false);
    assert.deepEqual(events.resized, [[300, 200]]);
    assert.ok(events.log.includes('Not enough data, ignoring packet.'));
  }
  const { decoder } = decoderWithLog();
  assert.equal(decoder.parse(whole.subarray(0, whole.length - 1)).consumed, false);
  for (const type of [0, 12]) {
    const { decoder: other, events } = decoderWithLog();
    assert.equal(other.parse(message(type, new Uint8Array(4))).consumed, false);
    assert.ok(events.log.includes('Invalid command, ignoring packet.'));
  }
  // Rectangles before any image: one request, the rest of the packet dropped.
  const { decoder: fresh, events } = decoderWithLog();
  const rect = message(MSG.BitmapRect, concat(ints(0, 0, 1, 1), new Uint8Array(3)));
  assert.equal(fresh.parse(concat(rect, rect, message(MSG.Resize, ints(5, 5)))).consumed, false);
  fresh.parse(rect);
  assert.equal(events.fullRequests, 1);
  assert.deepEqual(events.resized, []);
});

test('envelopes of levels 0 and 6 unwrap to the packet; damaged ones do not', async () => {
  const payload = file(manifest.payload);
  const stored = file(manifest.envelope0);
  const packed = file(manifest.envelope6);
  assert.equal(parseEnvelope(stored).unpacked, 0);
  assert.equal(parseEnvelope(packed).unpacked, payload.length); // compressed
  assert.deepEqual(Buffer.from(await unwrapEnvelope(stored)), Buffer.from(payload));
  assert.deepEqual(Buffer.from(await unwrapEnvelope(packed)), Buffer.from(payload));
  const short = packed.subarray(0, packed.length - 5);
  assert.equal(await unwrapEnvelope(short), null);
  const corrupt = packed.slice();
  corrupt[30] ^= 0xff;
  corrupt[31] ^= 0xff;
  assert.equal(await unwrapEnvelope(corrupt), null);
  const lying = packed.slice();
  lying.set(new TextEncoder().encode('00000fff'), 9); // claims a different unpacked size
  assert.equal(await unwrapEnvelope(lying), null);
});

test('chunks reassemble in order; a gap abandons the block', async () => {
  const chunks = manifest.chunks.map(file);
  assert.ok(chunks.length >= 3);
  const assembler = new ChunkAssembler();
  let block = null;
  const acks = [];
  for (const c of chunks) {
    const r = receiveChunk(assembler, c, 5);
    assert.equal(r.hostQid, 0x2a);
    acks.push(r.ack);
    if (r.block) block = r.block;
  }
  assert.deepEqual(acks, chunks.map((_, i) => 101 + i));
  assert.deepEqual(Buffer.from(await unwrapEnvelope(block)), Buffer.from(file(manifest.payload)));
  // Chunk 2 lost: nothing completes until a first chunk starts again.
  const gap = new ChunkAssembler();
  assert.equal(receiveChunk(gap, chunks[0], 5).block, null);
  for (const c of chunks.slice(2)) assert.equal(receiveChunk(gap, c, 5).block, null);
  // A chunk claiming more data than it holds is dropped.
  const cut = chunks[0].subarray(0, chunks[0].length - 50);
  assert.equal(receiveChunk(new ChunkAssembler(), cut, 5).dropped, true);
  // A block larger than the bound is never allocated.
  const small = new ChunkAssembler(100);
  assert.equal(receiveChunk(small, chunks[0], 5).block, null);
  assert.equal(small.buffer, null);
});

test('input batches moves and sends buttons and keys at once', () => {
  const sent = [];
  let timer = null;
  const q = new InputQueue({
    role: 'guest', send: (t) => sent.push(t),
    setTimer: (fn) => (timer = fn, 1), clearTimer: () => (timer = null),
  });
  q.move(1, 2);
  assert.deepEqual(sent, []); // not in control
  q.setControl(true);
  q.move(10, 20);
  q.move(10, 20);
  q.move(11, 21);
  assert.deepEqual(sent, []);
  q.buttonDown(1);
  assert.deepEqual(sent, ['ac=sd&data=InputEvent*role=guest*mm*10*20*mm*11*21*bd*1']);
  q.move(12, 22);
  timer();
  q.wheel(-1);
  q.keyDown(virtualKey('KeyA'));
  assert.deepEqual(sent.slice(1), ['ac=sd&data=InputEvent*role=guest*mm*12*22',
    'ac=sd&data=InputEvent*role=guest*mw*-1', 'ac=sd&data=InputEvent*role=guest*kd*65']);
  const keys = ['Enter', 'ArrowLeft', 'Digit0', 'F1', 'ShiftLeft', 'Numpad5', 'Unknown'];
  assert.deepEqual(keys.map(virtualKey), [13, 37, 48, 112, 16, 101, 0]);
  assert.equal(wheelNotches({ deltaY: 100, deltaMode: 0 }), -1);
  assert.equal(wheelNotches({ deltaY: -3, deltaMode: 1 }), 1);
  q.setControl(false);
  q.keyDown(65);
  assert.equal(sent.length, 4);
});

test('the session joins, acknowledges chunks on the next poll and leaves', async () => {
  const requests = [];
  const replies = [
    'ac=join&qid=5&',
    ...manifest.chunks.map((name) => file(name)),
    'ac=on*role=agent*qid=42#ac=vv*pkt=0000000a*qid=42',
  ];
  const packets = [];
  let session;
  const fetch = async (url, init) => {
    requests.push(url.replace(/^.*\?/, ''));
    if (url.includes('ac=leave') || url.includes('ac=sd')) return new Response('ac=ok');
    const next = replies.shift();
    if (next === undefined) {
      session.leave();
      throw new Error('aborted');
    }
    return new Response(next);
  };
  session = new Session({ url: 'http://h/dataserver/ds.dll', sid: 7, key: 'k y', role: 'guest', fetch,
    sink: { data: (p) => packets.push(p) } });
  await session.run();
  await session.sendChain;
  assert.equal(packets.length, 1);
  assert.deepEqual(Buffer.from(packets[0]), Buffer.from(file(manifest.payload)));
  assert.equal(requests[0], 'sid=7&key=k%20y&ac=join&role=guest&data=opt=1');
  assert.equal(requests[1], 'sid=7&key=k%20y&ac=wd&qid=5');
  assert.equal(requests[2], 'sid=7&key=k%20y&ac=wd&qid=5&data=Ack*qid=5*pkt=101&trg=42');
  assert.ok(requests.includes('sid=7&key=k%20y&ac=sd&data=vv*opt=1*qid=5&trg=42&trg=42&qid=5'));
  assert.ok(requests.includes('sid=7&key=k%20y&ac=wd&qid=5&data=Ack*qid=5*pkt=10&trg=42'));
  assert.ok(requests.some((r) => r === 'sid=7&key=k%20y&ac=leave&qid=5'));
  assert.equal(encodeQueryValue('a&b#c'), 'a%26b%23c');
});

test('a refused join ends the session with the data server\'s reason', async () => {
  for (const [reply, reason] of [['ac=fail*msg=Wrong Key', 2],
    ['ac=fail*msg=Too Many Participants in Session', 5]]) {
    const closed = [];
    const session = new Session({ url: 'http://h/dataserver/ds.dll', sid: 1, key: 'k', role: 'g',
      fetch: async () => new Response(reply), sink: { closed: (r, d) => closed.push([r, d]) } });
    await session.run();
    assert.deepEqual(closed, [[reason, reply.slice(8)]]);
  }
});
