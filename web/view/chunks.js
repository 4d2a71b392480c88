// Chunked blocks as the data server delivers them: "ac=cd*trg=..*len=..*qid=..*pkt=..*bid=..
// *chk=..*tot=..*data=", a zero byte, then the chunk's bytes; and the older posted form
// "ac=pd*src=sc*len=..*qid=..*pkt=..*data=" (57 characters) followed by the bytes.

export const MAX_BLOCK = 64 * 1024 * 1024;
const POSTED_HEADER = 57;
const MAX_HEADER_SCAN = 256;

export function latin1(bytes, start = 0, end = bytes.length) {
  let text = '';
  for (let i = start; i < end; i += 4096)
    text += String.fromCharCode.apply(null, bytes.subarray(i, Math.min(end, i + 4096)));
  return text;
}

function field(header, name, radix) {
  const at = header.indexOf('*' + name + '=');
  if (at < 0) return { present: false, value: undefined };
  const start = at + name.length + 2;
  let end = start;
  const digits = radix === 16 ? /[0-9a-fA-F]/ : /[0-9-]/;
  while (end < header.length && digits.test(header[end])) end++;
  if (end === start) return { present: true, value: undefined };
  const value = parseInt(header.slice(start, end), radix);
  return { present: true, value: Number.isFinite(value) ? value : undefined };
}

// The fields of a chunk header; null when it is not one.
export function parseChunkHeader(bytes) {
  const head = latin1(bytes, 0, Math.min(bytes.length, MAX_HEADER_SCAN));
  if (!head.startsWith('ac=cd*')) return null;
  const dataAt = head.indexOf('*data=');
  if (dataAt < 0) return { malformed: true };
  const header = head.slice(0, dataAt + 1);
  const target = field(header, 'trg', 10).value;
  const len = field(header, 'len', 16);
  const qid = field(header, 'qid', 16);
  const pkt = field(header, 'pkt', 16);
  const bid = field(header, 'bid', 16);
  const chk = field(header, 'chk', 16);
  const tot = field(header, 'tot', 16);
  const unreadable = [len, bid, chk, tot].some((f) => f.present && f.value === undefined);
  return {
    malformed: unreadable,
    target: target === undefined ? -1 : target,
    len: len.value ?? 0,
    qid: qid.value,
    pkt: pkt.value,
    bid: bid.value ?? -1,
    chk: chk.value ?? -1,
    tot: tot.value ?? 0,
    dataOffset: dataAt + 6 + 1, // past "*data=" and the zero byte
  };
}

// One block at a time: chunks of the block in flight are appended in order; anything out of
// order abandons it. Sizes come from the peer, so nothing is allocated beyond MAX_BLOCK.
export class ChunkAssembler {
  constructor(maxBlock = MAX_BLOCK) {
    this.maxBlock = maxBlock;
    this.reset();
  }

  reset() {
    this.inFlight = false;
    this.blockId = 0;
    this.lastChunk = 0;
    this.total = 0;
    this.received = 0;
    this.buffer = null;
  }

  // Returns the completed block, or null while it is partial or when the chunk was dropped.
  accept(blockId, chunk, total, data) {
    if (this.inFlight && blockId === this.blockId) {
      if (chunk !== this.lastChunk + 1 || total !== this.total ||
          data.length > this.total - this.received) {
        this.reset();
        return null;
      }
      this.buffer.set(data, this.received);
      this.received += data.length;
      this.lastChunk = chunk;
    } else {
      this.reset();
      if (chunk !== 1 || data.length > total || total > this.maxBlock) return null;
      if (data.length === total) return data;
      this.buffer = new Uint8Array(total);
      this.buffer.set(data, 0);
      this.received = data.length;
      this.inFlight = true;
      this.blockId = blockId;
      this.lastChunk = 1;
      this.total = total;
    }
    if (this.received < this.total) return null;
    const block = this.buffer;
    this.reset();
    return block;
  }
}

// A delivered chunk: { block (complete, enveloped) or null, hostQid, ack, dropped, badTarget }.
export function receiveChunk(assembler, bytes, ownQid) {
  const h = parseChunkHeader(bytes);
  const out = { block: null, hostQid: undefined, ack: 0, dropped: false, badTarget: false };
  if (!h || h.malformed) {
    out.dropped = true;
    return out;
  }
  if (h.target < 0) {
    out.badTarget = true;
    return out;
  }
  if (h.qid !== undefined) out.hostQid = h.qid;
  if (h.pkt !== undefined) out.ack = h.pkt;
  if (h.target !== ownQid && h.target !== 0) return out;
  if (h.dataOffset + h.len > bytes.length) {
    out.dropped = true;
    return out;
  }
  out.block = assembler.accept(h.bid, h.chk, h.tot,
    bytes.subarray(h.dataOffset, h.dataOffset + h.len));
  return out;
}

// The posted form: { block, hostQid, ack } or null when malformed.
export function receivePosted(bytes) {
  if (bytes.length <= POSTED_HEADER) return null;
  const header = latin1(bytes, 0, POSTED_HEADER);
  if (!header.startsWith('ac=pd*src=sc')) return null;
  const len = field(header, 'len', 16).value;
  if (len === undefined || len + POSTED_HEADER > bytes.length) return null;
  return {
    block: bytes.subarray(POSTED_HEADER, POSTED_HEADER + len),
    hostQid: field(header, 'qid', 16).value,
    ack: field(header, 'pkt', 16).value ?? 0,
  };
}
