// Remote-control input: pointer, wheel and keys of the page turned into the event texts of an
// "InputEvent*role=" command, batched as the native viewer does (moves every 200 ms; buttons,
// wheel and keys at once, carrying the moves queued before them).

export const FLUSH_PERIOD_MS = 200;
export const FLUSH_AT = 1025;
export const DROP_AT = 1969;

// Windows virtual-key codes by KeyboardEvent.code: the physical key, whatever the layout.
const VK = {
  Backspace: 8, Tab: 9, Enter: 13, NumpadEnter: 13, ShiftLeft: 16, ShiftRight: 16,
  ControlLeft: 17, ControlRight: 17, AltLeft: 18, AltRight: 18, Pause: 19, CapsLock: 20,
  Escape: 27, Space: 32, PageUp: 33, PageDown: 34, End: 35, Home: 36, ArrowLeft: 37,
  ArrowUp: 38, ArrowRight: 39, ArrowDown: 40, PrintScreen: 44, Insert: 45, Delete: 46,
  MetaLeft: 91, MetaRight: 92, ContextMenu: 93, NumpadMultiply: 106, NumpadAdd: 107,
  NumpadSubtract: 109, NumpadDecimal: 110, NumpadDivide: 111, NumLock: 144, ScrollLock: 145,
  Semicolon: 186, Equal: 187, Comma: 188, Minus: 189, Period: 190, Slash: 191, Backquote: 192,
  BracketLeft: 219, Backslash: 220, BracketRight: 221, Quote: 222, IntlBackslash: 226,
};

export function virtualKey(code) {
  if (code in VK) return VK[code];
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1].charCodeAt(0);
  m = /^Digit([0-9])$/.exec(code);
  if (m) return 48 + Number(m[1]);
  m = /^Numpad([0-9])$/.exec(code);
  if (m) return 96 + Number(m[1]);
  m = /^F([0-9]{1,2})$/.exec(code);
  if (m && Number(m[1]) >= 1 && Number(m[1]) <= 24) return 111 + Number(m[1]);
  return 0;
}

// DOM button numbers (0 left, 1 middle, 2 right) as the stream numbers them.
export function streamButton(domButton) {
  return { 0: 1, 1: 2, 2: 3 }[domButton] ?? 0;
}

// Wheel notches of 120 units, positive away from the user, truncated toward zero. A DOM wheel
// event's deltaY is positive toward the user; one line or 100 pixels make a notch.
export function wheelNotches(event) {
  const perNotch = event.deltaMode === 1 ? 3 : event.deltaMode === 2 ? 1 : 100;
  return Math.trunc((-event.deltaY / perNotch * 120) / 120);
}

// The queue: send(text) delivers a whole command; setTimer(fn, ms)/clearTimer(id) are the
// timer. The defaults wrap the global functions: a browser's setTimeout called as a method of
// another object throws "Illegal invocation".
export class InputQueue {
  constructor({
    role, send, setTimer = (fn, ms) => setTimeout(fn, ms), clearTimer = (id) => clearTimeout(id),
  }) {
    this.role = role;
    this.send = send;
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
    this.text = '';
    this.timer = null;
    this.inControl = false;
    this.lastMove = null;
  }

  setControl(enabled) {
    this.inControl = enabled;
    if (!enabled) {
      this.stopTimer();
      this.text = '';
      this.lastMove = null;
    }
  }

  stopTimer() {
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
  }

  queue(event, atOnce) {
    if (!this.inControl) return;
    if (this.timer === null) this.timer = this.setTimer(() => this.flush(), FLUSH_PERIOD_MS);
    if (this.text.length >= DROP_AT) return;
    this.text += event.slice(0, 175);
    if (atOnce || this.text.length >= FLUSH_AT) this.flush();
  }

  flush() {
    if (!this.inControl) return;
    this.stopTimer();
    if (!this.text) return;
    const events = this.text;
    this.text = '';
    this.send(`ac=sd&data=InputEvent*role=${this.role}${events}`);
  }

  move(x, y) {
    if (this.lastMove && this.lastMove[0] === x && this.lastMove[1] === y) return;
    this.lastMove = [x, y];
    this.queue(`*mm*${x}*${y}`, false);
  }
  buttonDown(button) { if (button) this.queue(`*bd*${button}`, true); }
  buttonUp(button) { if (button) this.queue(`*bu*${button}`, true); }
  doubleClick(button) { if (button) this.queue(`*bc*${button}`, true); }
  wheel(notches) { this.queue(`*mw*${notches}`, true); }
  keyDown(vk) { if (vk) this.queue(`*kd*${vk}`, true); }
  keyUp(vk) { if (vk) this.queue(`*ku*${vk}`, true); }
}
