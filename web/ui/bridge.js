// What every page of the sharing UI shares: the program's objects (injected into the page
// before it runs, see the bridge contract in docs/architecture.md), the page's query, a generic
// icon, and elements made with text only. Page logic takes the objects as parameters, so that it
// runs the same against fakes.

export const OUTSIDE_MESSAGE = "This page works inside Plexon's sharing window.";

// The objects a page may ask for; each has call(member, ...args), get(name), set(name, value).
export const OBJECT_NAMES = ['ApplicationSharing', 'AppList', 'AgentLog', 'Annotate'];

function isBridgeObject(value) {
  return value != null && ['call', 'get', 'set'].every((m) => typeof value[m] === 'function');
}

// The named objects from scope (the page's window), or null when any one is missing: the page
// was opened somewhere else than the sharing window.
export function findBridge(scope, names = OBJECT_NAMES) {
  const found = {};
  for (const name of names) {
    const value = scope?.[name];
    if (!isBridgeObject(value)) return null;
    found[name] = value;
  }
  return found;
}

// The query's fields by lower-case name; "+" is a blank, a malformed escape leaves its field
// out. Values are text and stay text: nothing here is ever read as markup.
export function parseQuery(search) {
  const fields = {};
  for (const part of String(search ?? '').replace(/^\?/, '').split('&')) {
    if (!part) continue;
    const eq = part.indexOf('=');
    const rawName = eq < 0 ? part : part.slice(0, eq);
    const rawValue = eq < 0 ? '' : part.slice(eq + 1);
    try {
      const name = decodeURIComponent(rawName.replace(/\+/g, ' ')).toLowerCase();
      fields[name] = decodeURIComponent(rawValue.replace(/\+/g, ' '));
    } catch {
      // left out
    }
  }
  return fields;
}

// "true" and "1" (any case) switch a flag on; anything else, or no field, leaves it off.
export function queryFlag(query, name) {
  const value = String(query?.[name] ?? '').toLowerCase();
  return value === 'true' || value === '1';
}

// A window of a program: a frame with a title bar, drawn by us, for items without an icon.
const GENERIC_ICON_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">' +
  '<rect x="3" y="5" width="26" height="22" rx="2" fill="#ffffff" stroke="#5a6b7d" stroke-width="2"/>' +
  '<rect x="4" y="6" width="24" height="5" fill="#7b93ad"/>' +
  '<rect x="8" y="15" width="16" height="2" fill="#b8c4d0"/>' +
  '<rect x="8" y="20" width="11" height="2" fill="#b8c4d0"/></svg>';
export const GENERIC_ICON = `data:image/svg+xml,${encodeURIComponent(GENERIC_ICON_SVG)}`;

// An icon the program gave as an image data URL, else the generic one: nothing else is ever
// loaded by an item's picture.
export function iconSource(icon) {
  return typeof icon === 'string' && /^data:image\/[a-z0-9.+-]+[;,]/i.test(icon)
    ? icon : GENERIC_ICON;
}

// An element with the given class, text (always as text) and attributes.
export function makeElement(doc, tag, { className, text, attrs } = {}) {
  const element = doc.createElement(tag);
  if (className) element.className = className;
  if (text !== undefined) element.textContent = String(text);
  for (const [name, value] of Object.entries(attrs ?? {})) element.setAttribute(name, String(value));
  return element;
}

// The page's whole body becomes the one message that it cannot work here.
export function showOutside(doc) {
  const message = makeElement(doc, 'p', { className: 'outside', text: OUTSIDE_MESSAGE });
  doc.body.replaceChildren(message);
  return message;
}

// Runs a call of the program; a refused call is logged and answers undefined, so that one
// failed member never stops the page.
export async function attempt(promiseMaker, log = globalThis.console) {
  try {
    return await promiseMaker();
  } catch (error) {
    log?.warn?.(`Plexon page: ${error?.message ?? error}`);
    return undefined;
  }
}

// A property's value as a switch: numbers other than 0 (the program's booleans are 1 or -1)
// and "true" are on.
export function isOn(value) {
  if (typeof value === 'number') return value !== 0;
  if (typeof value === 'boolean') return value;
  return String(value ?? '').toLowerCase() === 'true';
}

// Tells the program how big the page's content is and asks it to size the window: the members
// <prefix>Width, <prefix>Height and Size<prefix> (prefix "MainUI", "TrayUI", "RemoteUI").
export async function sizeWindow(object, prefix, content) {
  const box = content.getBoundingClientRect();
  const width = Math.max(1, Math.ceil(box.width));
  const height = Math.max(1, Math.ceil(box.height));
  await attempt(() => object.set(`${prefix}Width`, width));
  await attempt(() => object.set(`${prefix}Height`, height));
  await attempt(() => object.call(`Size${prefix}`));
  return { width, height };
}

// Starts a page in a browser: its objects, or the message when they are missing.
export function boot(names, start) {
  const bridge = findBridge(globalThis, names);
  if (!bridge) {
    showOutside(document);
    return null;
  }
  return start({ doc: document, bridge, query: parseQuery(location.search), origin: location.origin });
}
