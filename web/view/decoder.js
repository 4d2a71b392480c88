// The update stream into an image: messages of an 8-byte header (type, body length, both
// 32-bit little-endian) and a body. The image is kept as the presenter's bottom-up DIB bytes
// and converted to top-down RGBA for the canvas rectangle by rectangle. Every size the peer
// declares is checked before it is used; a message that does not fit is dropped.

export const MSG = {
  Resize: 1, BitmapFileHeader: 2, BitmapInfoHeader: 3, BitmapImageData: 4, BitmapRect: 5,
  BeginUpdate: 6, EndUpdate: 7, CursorPosition: 8, CursorData: 9, ColorTable: 10,
  RemoteControl: 11,
};
export const MAX_SIDE = 16384;
export const MAX_IMAGE_BYTES = 256 * 1024 * 1024;
export const MAX_CURSOR_SIDE = 1024;
// Typed arrays use the machine's byte order: the 32-bit fast path needs little-endian.
const LITTLE_ENDIAN = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

export function dibStride(bitCount, width) {
  return Math.floor((bitCount * width + 31) / 32) * 4;
}

function packedSize(count) {
  return Math.floor(count / 2) + (count % 2);
}

function unpackNibbles(src, srcOffset, count, dst, dstOffset) {
  for (let i = 0; i < count; i++) {
    const b = src[srcOffset + (i >> 1)];
    dst[dstOffset + i] = (i & 1) ? b & 15 : b >> 4;
  }
}

// The presenter's image: header, colour table, DIB bytes and their RGBA copy.
class BackBuffer {
  // previous: the image this one replaces; its arrays are taken over (cleared) when the sizes
  // match, as every full update sends a header and a new 16 MB pair a frame keeps the garbage
  // collector busy.
  static create(body, why, previous = null) {
    if (body.length < 40) return why('header shorter than 40 bytes');
    const v = new DataView(body.buffer, body.byteOffset, body.byteLength);
    const width = v.getInt32(4, true);
    const height = v.getInt32(8, true);
    let bitCount = v.getUint16(14, true);
    const compression = v.getUint32(16, true);
    const sizeImage = v.getUint32(20, true);
    const clrUsed = v.getUint32(32, true);
    const fourBit = bitCount === 4;
    if (fourBit) bitCount = 8;
    if (![8, 16, 24, 32].includes(bitCount)) return why('unsupported bit count');
    if (compression !== 0) return why('compressed images are not supported');
    if (width <= 0 || height <= 0 || width > MAX_SIDE || height > MAX_SIDE)
      return why('image size outside 1..16384');
    const stride = Math.floor(sizeImage / height);
    if (stride !== dibStride(bitCount, width) || stride * height !== sizeImage)
      return why('image size does not match the width, height and depth');
    if (sizeImage > MAX_IMAGE_BYTES) return why('image larger than 256 MiB');
    if (clrUsed > 256 || clrUsed * 4 > body.length - 40)
      return why('colour table count does not fit the message');
    const b = new BackBuffer();
    b.width = width;
    b.height = height;
    b.bitCount = bitCount;
    b.fourBit = fourBit;
    b.clrUsed = clrUsed;
    b.bytesPerPixel = { 8: 1, 16: 2, 24: 3, 32: 4 }[bitCount];
    b.stride = stride;
    b.colors = new Uint8Array(1024);
    b.colors.set(body.subarray(40, 40 + clrUsed * 4));
    b.transparentIndex = 0;
    for (let i = 0; i < clrUsed; i++) {
      const c = 4 * i;
      if (b.colors[c] === 0 && b.colors[c + 1] === 0 && b.colors[c + 2] === 255) {
        b.transparentIndex = i;
        break;
      }
    }
    if (previous && previous.bits.length === sizeImage &&
        previous.rgba.length === width * height * 4) {
      b.bits = previous.bits.fill(0);
      b.rgba = previous.rgba;
      b.words = previous.words;
    } else {
      b.bits = new Uint8Array(sizeImage);
      b.rgba = new Uint8ClampedArray(width * height * 4);
    }
    // Zero bits without a colour table are opaque black: one native fill instead of a pass.
    if (bitCount !== 8 && LITTLE_ENDIAN) b.wordViews().rgba32.fill(0xff000000);
    else b.convert(0, 0, width, height);
    return b;
  }

  get hasColorTable() {
    return this.clrUsed !== 0;
  }

  // DIB bytes of (x, y, w, h), y downward, into the RGBA copy.
  convert(x, y, w, h) {
    const { bits, rgba, stride, width, height, bitCount, colors } = this;
    for (let row = y; row < y + h; row++) {
      let s = (height - 1 - row) * stride;
      let d = (row * width + x) * 4;
      switch (bitCount) {
        case 8:
          s += x;
          for (let i = 0; i < w; i++, d += 4) {
            const c = bits[s + i] * 4;
            rgba[d] = colors[c + 2];
            rgba[d + 1] = colors[c + 1];
            rgba[d + 2] = colors[c];
            rgba[d + 3] = 255;
          }
          break;
        case 16:
          s += x * 2;
          for (let i = 0; i < w; i++, d += 4, s += 2) {
            const p = bits[s] | (bits[s + 1] << 8);
            rgba[d] = ((p >> 10) & 31) << 3;
            rgba[d + 1] = ((p >> 5) & 31) << 3;
            rgba[d + 2] = (p & 31) << 3;
            rgba[d + 3] = 255;
          }
          break;
        case 24:
          s += x * 3;
          for (let i = 0; i < w; i++, d += 4, s += 3) {
            rgba[d] = bits[s + 2];
            rgba[d + 1] = bits[s + 1];
            rgba[d + 2] = bits[s];
            rgba[d + 3] = 255;
          }
          break;
        default:
          if (LITTLE_ENDIAN) {
            // A pixel at a time: B G R X in, R G B 255 out (both little-endian words).
            const { bits32, rgba32 } = this.wordViews();
            let s32 = s / 4 + x;
            let d32 = d / 4;
            for (let i = 0; i < w; i++, s32++, d32++) {
              const p = bits32[s32];
              rgba32[d32] = 0xff000000 | ((p & 0xff) << 16) | (p & 0xff00) | ((p >>> 16) & 0xff);
            }
            break;
          }
          s += x * 4;
          for (let i = 0; i < w; i++, d += 4, s += 4) {
            rgba[d] = bits[s + 2];
            rgba[d + 1] = bits[s + 1];
            rgba[d + 2] = bits[s];
            rgba[d + 3] = 255;
          }
      }
    }
  }

  // 32-bit views of the image and its RGBA copy (both start their buffers; a 32-bit image's
  // rows are whole words).
  wordViews() {
    if (!this.words) {
      this.words = {
        bits32: new Uint32Array(this.bits.buffer, 0, this.bits.length >> 2),
        rgba32: new Uint32Array(this.rgba.buffer, 0, this.rgba.length >> 2),
      };
    }
    return this.words;
  }

  applyImageData(data) {
    const size = this.bits.length;
    if (this.fourBit) {
      if (data.length !== packedSize(size)) return 'packed image data of the wrong length';
      unpackNibbles(data, 0, size, this.bits, 0);
    } else {
      if (data.length !== size) return 'image data of the wrong length';
      this.bits.set(data);
    }
    this.convert(0, 0, this.width, this.height);
    return null;
  }

  applyRect(x, y, w, h, pixels) {
    if (x < 0 || y < 0 || w < 0 || h < 0 || x + w > this.width || y + h > this.height)
      return 'rectangle outside the image';
    const bpp = this.bytesPerPixel;
    const rowBytes = this.fourBit ? packedSize(w) : w * bpp;
    if (rowBytes * h > pixels.length) return 'rectangle longer than its message';
    for (let i = 0; i < h; i++) {
      const dst = (this.height - y - i - 1) * this.stride + x * bpp;
      const src = i * rowBytes;
      if (this.fourBit) unpackNibbles(pixels, src, w, this.bits, dst);
      else this.bits.set(pixels.subarray(src, src + rowBytes), dst);
    }
    this.convert(x, y, w, h);
    return null;
  }

  applyColorTable(first, last, entries) {
    if (this.bitCount !== 8) return 'the image has no colour table';
    if (last < first || last > 255) return 'colour range outside the table';
    const bytes = (last - first + 1) * 4;
    if (entries.length < bytes) return 'colour table longer than its message';
    this.colors.set(entries.subarray(0, bytes), first * 4);
    this.convert(0, 0, this.width, this.height);
    return null;
  }
}

function swapRedBlue(c) {
  return ((c & 0xff) << 16) | (c & 0xff00) | ((c >> 16) & 0xff);
}

// The presenter's cursor: shape as RGBA with its transparent pixels clear, and position.
class RemoteCursor {
  constructor() {
    this.x = 0;
    this.y = 0;
    this.width = 0;
    this.height = 0;
    this.hotX = 0;
    this.hotY = 0;
    this.rgba = null;
  }

  get visible() {
    return this.width > 0 && this.height > 0 && this.rgba !== null;
  }

  // Reads the cursor's own DIB (info block and bits) into 0xRRGGBB pixels; an error text when
  // the blocks do not hold what they claim.
  static readShape(width, height, info, bits) {
    if (width < 0 || height < 0 || width > MAX_CURSOR_SIDE || height > MAX_CURSOR_SIDE)
      return { error: 'cursor size outside 0..1024' };
    if (info.length < 40) return { error: 'cursor info shorter than its header' };
    const v = new DataView(info.buffer, info.byteOffset, info.byteLength);
    const biSize = v.getUint32(0, true);
    const biWidth = v.getInt32(4, true);
    const biHeight = v.getInt32(8, true);
    const bitCount = v.getUint16(14, true);
    const compression = v.getUint32(16, true);
    const clrUsed = v.getUint32(32, true);
    const rows = Math.abs(biHeight);
    if (biSize < 40 || biSize > info.length || biWidth <= 0 || biWidth > MAX_CURSOR_SIDE ||
        rows === 0 || rows > MAX_CURSOR_SIDE || compression !== 0)
      return { error: 'cursor info header malformed' };
    if (![8, 16, 24, 32].includes(bitCount)) return { error: 'cursor bit count unsupported' };
    let colors = null;
    if (bitCount === 8) {
      const count = clrUsed || 256;
      if (count > 256 || biSize + count * 4 > info.length)
        return { error: 'cursor colour table does not fit its block' };
      colors = info.subarray(biSize, biSize + count * 4);
    }
    const stride = dibStride(bitCount, biWidth);
    if (stride * rows > bits.length) return { error: 'cursor bits shorter than the image' };
    const pixels = new Uint32Array(width * height);
    const copyWidth = Math.min(width, biWidth);
    const copyRows = Math.min(height, rows);
    for (let yy = 0; yy < copyRows; yy++) {
      const src = (biHeight > 0 ? rows - 1 - yy : yy) * stride;
      for (let xx = 0; xx < copyWidth; xx++) {
        let p;
        switch (bitCount) {
          case 8: {
            const c = bits[src + xx] * 4;
            p = colors && c + 2 < colors.length
              ? (colors[c + 2] << 16) | (colors[c + 1] << 8) | colors[c] : 0;
            break;
          }
          case 16: {
            const q = bits[src + 2 * xx] | (bits[src + 2 * xx + 1] << 8);
            p = ((q & 31) << 3) | ((q & 0x3e0) << 6) | ((q & 0x7c00) << 9);
            break;
          }
          case 24:
            p = bits[src + 3 * xx] | (bits[src + 3 * xx + 1] << 8) | (bits[src + 3 * xx + 2] << 16);
            break;
          default:
            p = bits[src + 4 * xx] | (bits[src + 4 * xx + 1] << 8) | (bits[src + 4 * xx + 2] << 16);
        }
        pixels[yy * width + xx] = p;
      }
    }
    return { pixels, bitCount };
  }
}

// The transparent colour as the cursor's pixels hold it (0xRRGGBB), from the message's value.
export function transparentRgb(messageColor, shapeBitCount, backBuffer) {
  let c = messageColor >>> 0;
  if (shapeBitCount === 16) c = (c & 31) * 8 | (c & 0x3e0) * 64 | ((c & 0x7c00) << 9);
  c = swapRedBlue(c & 0xffffff);
  if (backBuffer && backBuffer.hasColorTable && !backBuffer.fourBit) c = backBuffer.transparentIndex;
  if (c === 0x90000 || c === 249 || c === 248) c = 255;
  return swapRedBlue(c & 0xffffff);
}

function i32(bytes, offset) {
  return new DataView(bytes.buffer, bytes.byteOffset + offset, 4).getInt32(0, true);
}
function u32(bytes, offset) {
  return new DataView(bytes.buffer, bytes.byteOffset + offset, 4).getUint32(0, true);
}

// Decodes packets into the back buffer and the cursor. The owner passes a sink:
//   requestFullUpdate(), resized(width, height), remoteControl(enable, name),
//   cursorMoved(), log(text) — all optional.
export class Decoder {
  constructor(sink = {}) {
    this.sink = sink;
    this.width = 0;
    this.height = 0;
    this.image = null; // BackBuffer
    this.cursor = new RemoteCursor();
    this.fullUpdateRequested = false;
    this.inControl = false;
    this.refused = 0;
  }

  refuse(what, why) {
    this.refused++;
    this.sink.log?.(`${what} refused: ${why}`);
  }

  requestFullUpdate() {
    if (this.fullUpdateRequested) return;
    this.fullUpdateRequested = true;
    this.sink.requestFullUpdate?.();
  }

  // One packet. Returns { consumed, dirty: [{x, y, w, h}], cursor: bool }: consumed is false
  // when the packet was cut short (what came before stays applied).
  parse(packet) {
    const result = { consumed: true, dirty: [], cursor: false, ended: false };
    let at = 0;
    while (at < packet.length) {
      if (packet.length - at < 8) {
        this.sink.log?.('Not enough data, ignoring packet.');
        result.consumed = false;
        return result;
      }
      const type = u32(packet, at);
      const length = u32(packet, at + 4);
      if (length > packet.length - at - 8) {
        this.sink.log?.('Not enough data, ignoring packet.');
        result.consumed = false;
        return result;
      }
      if (type < 1 || type > 11) {
        this.sink.log?.('Invalid command, ignoring packet.');
        result.consumed = false;
        return result;
      }
      const body = packet.subarray(at + 8, at + 8 + length);
      if (!this.message(type, body, result)) {
        result.consumed = false;
        return result;
      }
      at += 8 + length;
    }
    return result;
  }

  // False ends the packet (a rectangle with no image to apply it to).
  message(type, body, result) {
    switch (type) {
      case MSG.Resize: {
        if (body.length < 8) return this.refuse('Resize', 'body shorter than 8 bytes'), true;
        const w = i32(body, 0);
        const h = i32(body, 4);
        if (w < 0 || h < 0 || w > MAX_SIDE || h > MAX_SIDE)
          return this.refuse('Resize', 'size outside 0..16384'), true;
        this.width = w;
        this.height = h;
        this.sink.resized?.(w, h);
        result.dirty.push({ x: 0, y: 0, w, h });
        return true;
      }
      case MSG.BitmapFileHeader:
        return true;
      case MSG.BitmapInfoHeader: {
        let why = null;
        const image = BackBuffer.create(body, (text) => { why = text; return null; },
          this.image);
        if (!image) {
          this.image = null;
          this.refuse('BitmapInfoHeader', why);
          return true;
        }
        this.image = image;
        return true;
      }
      case MSG.BitmapImageData: {
        const image = this.image;
        if (!image) return this.requestFullUpdate(), true;
        if (this.width !== image.width || this.height !== image.height) {
          this.width = image.width;
          this.height = image.height;
          this.sink.resized?.(image.width, image.height);
        }
        const why = image.applyImageData(body);
        if (why) {
          this.refuse('BitmapImageData', why);
          this.requestFullUpdate();
          return true;
        }
        this.fullUpdateRequested = false;
        result.dirty.push({ x: 0, y: 0, w: image.width, h: image.height });
        return true;
      }
      case MSG.BitmapRect: {
        const image = this.image;
        if (!image) {
          this.requestFullUpdate();
          this.sink.log?.('waiting for full update - discard packet with partials');
          return false;
        }
        if (body.length < 16) {
          this.refuse('BitmapRect', 'body shorter than 16 bytes');
          this.requestFullUpdate();
          return true;
        }
        const x = i32(body, 0), y = i32(body, 4), w = i32(body, 8), h = i32(body, 12);
        const why = image.applyRect(x, y, w, h, body.subarray(16));
        if (why) {
          this.refuse('BitmapRect', why);
          this.requestFullUpdate();
          return true;
        }
        result.dirty.push({ x, y, w, h });
        return true;
      }
      case MSG.BeginUpdate:
        this.fullUpdateRequested = false;
        return true;
      case MSG.EndUpdate:
        result.ended = true;
        return true;
      case MSG.CursorPosition: {
        if (body.length < 8) return this.refuse('CursorPosition', 'body shorter than 8 bytes'), true;
        if (!this.inControl) this.moveCursor(i32(body, 0), i32(body, 4), result);
        return true;
      }
      case MSG.CursorData:
        this.cursorData(body, result);
        return true;
      case MSG.ColorTable: {
        if (!this.image) return this.refuse('ColorTable', 'no image yet'), true;
        if (body.length < 8) return this.refuse('ColorTable', 'body shorter than 8 bytes'), true;
        const why = this.image.applyColorTable(u32(body, 0), u32(body, 4), body.subarray(8));
        if (why) return this.refuse('ColorTable', why), true;
        result.dirty.push({ x: 0, y: 0, w: this.image.width, h: this.image.height });
        return true;
      }
      case MSG.RemoteControl: {
        if (body.length < 8) return this.refuse('RemoteControl', 'body shorter than 8 bytes'), true;
        const state = i32(body, 0);
        const nameLength = u32(body, 4);
        if (nameLength > body.length - 8)
          return this.refuse('RemoteControl', 'name longer than its message'), true;
        let name = '';
        for (let i = 0; i < nameLength; i++) name += String.fromCharCode(body[8 + i]);
        this.sink.remoteControl?.(state > 0, name);
        return true;
      }
      default:
        return true;
    }
  }

  // Presenter positions are clamped to the image, as the native viewer does.
  moveCursor(x, y, result) {
    x = Math.min(x, this.width);
    y = Math.min(y, this.height);
    if (x === this.cursor.x && y === this.cursor.y) return;
    this.cursor.x = x;
    this.cursor.y = y;
    result.cursor = true;
  }

  cursorData(body, result) {
    if (!this.image) return this.requestFullUpdate();
    if (body.length < 44) return this.refuse('CursorData', 'invalid data size');
    const f = (i) => i32(body, 4 * i);
    const fileLength = u32(body, 32), infoLength = u32(body, 36), bitsLength = u32(body, 40);
    if (body.length !== 44 + fileLength + infoLength + bitsLength)
      return this.sink.log?.('OnCursorData - invalid data size, ignoring');
    if (f(6) !== 0) return; // hidden: the previous shape and position stay
    if (infoLength === 0) return;
    const info = body.subarray(44 + fileLength, 44 + fileLength + infoLength);
    const bits = body.subarray(44 + fileLength + infoLength);
    const shape = RemoteCursor.readShape(f(4), f(5), info, bits);
    if (shape.error) return this.refuse('CursorData', shape.error);
    const c = this.cursor;
    c.width = f(4);
    c.height = f(5);
    c.hotX = f(2);
    c.hotY = f(3);
    const clear = transparentRgb(u32(body, 28), shape.bitCount, this.image);
    c.rgba = new Uint8ClampedArray(c.width * c.height * 4);
    for (let i = 0; i < shape.pixels.length; i++) {
      const p = shape.pixels[i];
      c.rgba[4 * i] = p >> 16;
      c.rgba[4 * i + 1] = (p >> 8) & 255;
      c.rgba[4 * i + 2] = p & 255;
      c.rgba[4 * i + 3] = p === clear ? 0 : 255;
    }
    if (!this.inControl) {
      c.x = f(0);
      c.y = f(1);
    }
    result.cursor = true;
  }
}
