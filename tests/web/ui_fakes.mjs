// Fakes for the sharing UI's page tests: the program's objects, recording every call, and a
// small document with just what the pages use. Markup is refused outright: setting innerHTML
// or outerHTML, or inserting HTML, throws, so a page that tried it fails its test.

export class FakeElement {
  constructor(doc, tag) {
    this.ownerDocument = doc;
    this.tagName = tag.toUpperCase();
    this.children = [];
    this.parent = null;
    this.attributes = new Map();
    this.listeners = new Map();
    this.dataset = {};
    this.style = {};
    this.className = '';
    this.hidden = false;
    this.disabled = false;
    this.checked = false;
    this.value = '';
    this.type = '';
    this.src = '';
    this.text = '';
  }
  get textContent() {
    return this.text + this.children.map((c) => c.textContent).join('');
  }
  set textContent(value) {
    this.children = [];
    this.text = String(value);
  }
  set innerHTML(_) { throw new Error('markup refused: innerHTML'); }
  set outerHTML(_) { throw new Error('markup refused: outerHTML'); }
  insertAdjacentHTML() { throw new Error('markup refused: insertAdjacentHTML'); }
  setAttribute(name, value) { this.attributes.set(name, String(value)); }
  getAttribute(name) { return this.attributes.has(name) ? this.attributes.get(name) : null; }
  append(...nodes) {
    for (const node of nodes) {
      if (!(node instanceof FakeElement)) throw new Error('only elements are appended here');
      node.parent = this;
      this.children.push(node);
    }
  }
  replaceChildren(...nodes) {
    this.children = [];
    this.text = '';
    this.append(...nodes);
  }
  addEventListener(type, listener) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(listener);
  }
  // Calls the listeners, then (with bubbles: true, as keydown does) those of each parent, and
  // answers what they returned, so tests can wait.
  dispatch(type, fields = {}) {
    const event = { type, target: this, defaultPrevented: false, preventDefault() { this.defaultPrevented = true; }, ...fields };
    const results = [];
    for (let node = this; node; node = event.bubbles ? node.parent : null) {
      results.push(...(node.listeners.get(type) ?? []).map((listener) => listener(event)));
    }
    return { event, done: Promise.all(results) };
  }
  click() { return this.disabled ? { done: Promise.resolve() } : this.dispatch('click'); }
  // Takes the focus and, when it moved, tells this element's focus listeners.
  focus() {
    if (this.ownerDocument.activeElement === this) return;
    this.ownerDocument.activeElement = this;
    this.dispatch('focus');
  }
  getBoundingClientRect() { return { width: 320.4, height: 199.6 }; }
  // Every element below this one (depth first) for which test is true.
  findAll(test) {
    const found = [];
    for (const child of this.children) {
      if (test(child)) found.push(child);
      found.push(...child.findAll(test));
    }
    return found;
  }
}

export class FakeDocument extends FakeElement {
  constructor() {
    super(null, '#document');
    this.ownerDocument = this;
    this.body = new FakeElement(this, 'body');
    this.activeElement = this.body;
    this.title = '';
  }
  createElement(tag) { return new FakeElement(this, tag); }
  buttons() { return this.body.findAll((e) => e.tagName === 'BUTTON'); }
  button(label) { return this.buttons().find((b) => b.textContent === label); }
  // A key pressed on whatever has the focus; it bubbles, as the browser's keydown does.
  press(key, fields = {}) { return this.activeElement.dispatch('keydown', { key, bubbles: true, ...fields }); }
}

// One of the program's objects: get answers from props, set stores into props, call answers
// from methods (or undefined); every one is recorded in the shared log, in order.
export function fakeObject(name, log, { props = {}, methods = {} } = {}) {
  const record = (kind, member, args) => log.push({ object: name, kind, member, args });
  return {
    props,
    call: async (member, ...args) => { record('method', member, args); return methods[member]?.(...args); },
    get: async (member) => { record('get', member, []); return props[member]; },
    set: async (member, value) => { record('put', member, [value]); props[member] = value; },
  };
}

// Lets every promise already settled run its continuations.
export const settle = () => new Promise((resolve) => setImmediate(resolve));

// The log as "Object.kind Member(args)" lines, for compact comparisons.
export const lines = (log) =>
  log.map((c) => `${c.object}.${c.kind} ${c.member}(${c.args.map((a) => JSON.stringify(a)).join(',')})`);
