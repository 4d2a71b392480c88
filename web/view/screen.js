// Drawing: the image on one canvas, the presenter's cursor on a second one above it (so the
// image never holds the cursor), both shrunk to fit the window and centred, never enlarged.

export function fitScale(imageWidth, imageHeight, areaWidth, areaHeight) {
  if (imageWidth <= 0 || imageHeight <= 0) return { scale: 1, x: 0, y: 0 };
  const scale = Math.min(1, areaWidth / imageWidth, areaHeight / imageHeight);
  const w = Math.trunc(imageWidth * scale);
  const h = Math.trunc(imageHeight * scale);
  return {
    scale,
    x: Math.max(0, Math.trunc((areaWidth - w) / 2)),
    y: Math.max(0, Math.trunc((areaHeight - h) / 2)),
  };
}

export class Screen {
  constructor(canvas, cursorCanvas, area) {
    this.canvas = canvas;
    this.context = canvas.getContext('2d', { alpha: false });
    this.cursorCanvas = cursorCanvas;
    this.cursorContext = cursorCanvas.getContext('2d');
    this.area = area;
    this.width = 0;
    this.height = 0;
    this.fitting = { scale: 1, x: 0, y: 0 };
    this.imageData = null;
    this.source = null; // the back buffer the image data wraps
    this.cursorShape = null;
    this.cursorAt = [0, 0];
  }

  resize(width, height) {
    if (width === this.width && height === this.height) return;
    this.width = width;
    this.height = height;
    this.canvas.width = Math.max(1, width);
    this.canvas.height = Math.max(1, height);
    this.imageData = null;
    this.fit();
  }

  fit() {
    const box = this.area.getBoundingClientRect();
    this.fitting = fitScale(this.width, this.height, box.width, box.height);
    const { scale, x, y } = this.fitting;
    this.canvas.style.transform = `translate(${x}px, ${y}px) scale(${scale})`;
    this.placeCursor();
  }

  toImage(clientX, clientY) {
    const box = this.area.getBoundingClientRect();
    const { scale, x, y } = this.fitting;
    return [Math.trunc((clientX - box.left - x) / scale), Math.trunc((clientY - box.top - y) / scale)];
  }

  clear() {
    this.context.fillStyle = '#000';
    this.context.fillRect(0, 0, this.canvas.width, this.canvas.height);
    this.cursorCanvas.style.display = 'none';
  }

  // Copies the changed rectangles (one box around them) and places the cursor.
  draw(decoder, dirty, cursorChanged) {
    const image = decoder.image;
    if (image && dirty.length) {
      if (image.width !== this.width || image.height !== this.height)
        this.resize(image.width, image.height);
      if (!this.imageData || this.source !== image) {
        this.imageData = new ImageData(image.rgba, image.width, image.height);
        this.source = image;
      }
      let left = Infinity, top = Infinity, right = -Infinity, bottom = -Infinity;
      for (const r of dirty) {
        left = Math.min(left, r.x);
        top = Math.min(top, r.y);
        right = Math.max(right, r.x + r.w);
        bottom = Math.max(bottom, r.y + r.h);
      }
      left = Math.max(0, left);
      top = Math.max(0, top);
      right = Math.min(image.width, right);
      bottom = Math.min(image.height, bottom);
      if (right > left && bottom > top)
        this.context.putImageData(this.imageData, 0, 0, left, top, right - left, bottom - top);
    }
    if (cursorChanged) this.showCursor(decoder.cursor);
  }

  showCursor(cursor) {
    if (!cursor.visible) {
      this.cursorCanvas.style.display = 'none';
      return;
    }
    if (this.cursorShape !== cursor.rgba) {
      this.cursorShape = cursor.rgba;
      this.cursorCanvas.width = cursor.width;
      this.cursorCanvas.height = cursor.height;
      this.cursorContext.putImageData(new ImageData(cursor.rgba, cursor.width, cursor.height), 0, 0);
    }
    this.cursorAt = [cursor.x, cursor.y];
    this.cursorCanvas.style.display = 'block';
    this.placeCursor();
  }

  // While in control the drawn cursor follows the local pointer.
  moveCursor(decoder, x, y) {
    decoder.cursor.x = x;
    decoder.cursor.y = y;
    this.showCursor(decoder.cursor);
  }

  placeCursor() {
    const { scale, x, y } = this.fitting;
    const [cx, cy] = this.cursorAt;
    this.cursorCanvas.style.transform =
      `translate(${x + cx * scale}px, ${y + cy * scale}px) scale(${scale})`;
  }
}
