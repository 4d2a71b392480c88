// The tray's menu: show the sharing window, stop, annotate, restore the own window, network
// state, and a line on who is watching. Every entry closes the menu after its action.

import { attempt, boot, isOn, makeElement, queryFlag, sizeWindow } from './bridge.js';

// The entries the query asks for, in menu order: label and the member with its arguments.
export function trayEntries(query, origin) {
  const entries = [
    { label: 'Show sharing window', member: 'ShowMainUI', args: [] },
    { label: 'Stop sharing', member: 'UnshareAll', args: [] },
  ];
  if (queryFlag(query, 'annotate')) {
    entries.push({
      label: 'Annotate', member: 'StartAnnotation',
      args: [`${origin}/webagent/annotate.html`, 'Annotate'],
    });
  }
  if (queryFlag(query, 'restore')) {
    entries.push({ label: 'Restore my window', member: 'ShowMainWin', args: [] });
  }
  entries.push({ label: 'Network state', member: 'ShowNetworkState', args: [] });
  return entries;
}

// "2 participants · Sharing"; participants unknown are left out.
export function statusText(participants, sharing) {
  const parts = [];
  const count = Number(participants);
  if (Number.isInteger(count) && count >= 0) {
    parts.push(count === 1 ? '1 participant' : `${count} participants`);
  }
  parts.push(isOn(sharing) ? 'Sharing' : 'Not sharing');
  return parts.join(' · ');
}

// Builds the menu into doc.body; resolves once the status is read and the window sized.
export async function startTray({ doc, sharing, query, origin }) {
  const content = makeElement(doc, 'nav', { className: 'window tray' });
  if (Object.hasOwn(query, 'context')) {
    content.append(makeElement(doc, 'p', { className: 'context', text: 'This window is shared' }));
  }
  const menu = makeElement(doc, 'ul', { className: 'menu', attrs: { role: 'menu' } });
  const close = () => attempt(() => sharing.call('CancelTrayUI'));
  const ui = { items: [], status: null, ran: [] };
  for (const entry of trayEntries(query, origin)) {
    const item = makeElement(doc, 'li', { attrs: { role: 'none' } });
    const button = makeElement(doc, 'button', { text: entry.label, attrs: { role: 'menuitem' } });
    button.type = 'button';
    button.addEventListener('click', () => {
      const done = (async () => {
        await attempt(() => sharing.call(entry.member, ...entry.args));
        await close();
      })();
      ui.ran.push(done);
      return done;
    });
    item.append(button);
    menu.append(item);
    ui.items.push(button);
  }
  // Up and down move between the entries, as in any menu.
  menu.addEventListener('keydown', (event) => {
    const step = event.key === 'ArrowDown' ? 1 : event.key === 'ArrowUp' ? -1 : 0;
    if (!step || ui.items.length === 0) return;
    event.preventDefault?.();
    const at = ui.items.indexOf(doc.activeElement);
    ui.items[(at + step + ui.items.length) % ui.items.length].focus();
  });
  doc.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' || event.key === 'Esc') close();
  });
  ui.status = makeElement(doc, 'p', { className: 'status', attrs: { role: 'status' } });
  content.append(menu, ui.status);
  doc.body.replaceChildren(content);

  const participants = await attempt(() => sharing.get('NumberOfParticipants'));
  const on = await attempt(() => sharing.get('Sharing'));
  ui.status.textContent = statusText(participants, on);
  ui.items[0]?.focus();
  await sizeWindow(sharing, 'TrayUI', content);
  return ui;
}

if (typeof document !== 'undefined' && document.body?.dataset.page === 'tray') {
  boot(['ApplicationSharing'], ({ doc, bridge, query, origin }) =>
    startTray({ doc, sharing: bridge.ApplicationSharing, query, origin }));
}
