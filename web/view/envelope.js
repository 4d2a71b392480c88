// The compression envelope around every binary block: an 18-byte text header "%08lx %08lx"
// (stored length, uncompressed length; 00000000 means stored as is) and a zlib stream or the
// raw bytes.

export const ENVELOPE_HEADER = 18;
// The most a block may claim to unpack to; larger claims are refused before any allocation.
export const MAX_UNPACKED = 256 * 1024 * 1024;

function hexField(bytes, start) {
  let value = 0;
  for (let i = start; i < start + 8; i++) {
    const c = bytes[i];
    let d;
    if (c >= 0x30 && c <= 0x39) d = c - 0x30;
    else if (c >= 0x61 && c <= 0x66) d = c - 0x61 + 10;
    else if (c >= 0x41 && c <= 0x46) d = c - 0x41 + 10;
    else return -1;
    value = value * 16 + d;
  }
  return value;
}

// The two lengths of an envelope, or null when its header is malformed or claims more bytes
// than it holds.
export function parseEnvelope(bytes) {
  if (bytes.length < ENVELOPE_HEADER || bytes[8] !== 0x20) return null;
  const stored = hexField(bytes, 0);
  const unpacked = hexField(bytes, 9);
  if (stored < 0 || unpacked < 0) return null;
  if (ENVELOPE_HEADER + stored > bytes.length || unpacked > MAX_UNPACKED) return null;
  return { stored, unpacked };
}

async function inflate(data, expected) {
  const stream = new Blob([data]).stream().pipeThrough(new DecompressionStream('deflate'));
  const reader = stream.getReader();
  const out = new Uint8Array(expected);
  let filled = 0;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    if (filled + value.length > expected) {
      await reader.cancel();
      throw new Error('more bytes than the envelope declares');
    }
    out.set(value, filled);
    filled += value.length;
  }
  if (filled !== expected) throw new Error('fewer bytes than the envelope declares');
  return out;
}

// The packet inside an envelope, or null when it cannot be unpacked.
export async function unwrapEnvelope(bytes) {
  const header = parseEnvelope(bytes);
  if (!header) return null;
  const data = bytes.subarray(ENVELOPE_HEADER, ENVELOPE_HEADER + header.stored);
  if (header.unpacked === 0) return data;
  try {
    return await inflate(data, header.unpacked);
  } catch {
    return null;
  }
}
