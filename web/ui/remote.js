// Remote-control settings: server address, system name, user name and a password. The password
// is never read back from the program: it is sent only when typed here.

import { attempt, boot, makeElement, sizeWindow } from './bridge.js';

export const FIELDS = [
  { property: 'RemoteControlServerURL', label: 'Server URL', type: 'url' },
  { property: 'RemoteControlSystemName', label: 'System name', type: 'text' },
  { property: 'RemoteControlUserName', label: 'User name', type: 'text' },
];
export const PASSWORD_PROPERTY = 'RemoteControlPassword';

function makeField(doc, form, label, type) {
  const row = makeElement(doc, 'label', { className: 'field' });
  const input = makeElement(doc, 'input', { attrs: { autocomplete: 'off', spellcheck: 'false' } });
  input.type = type;
  row.append(makeElement(doc, 'span', { text: label }), input);
  form.append(row);
  return input;
}

// Builds the form into doc.body; resolves once the values are read and the window sized.
export async function startRemote({ doc, sharing }) {
  const content = makeElement(doc, 'main', { className: 'window remote' });
  content.append(makeElement(doc, 'h1', { text: 'Remote control' }));
  const form = makeElement(doc, 'form', { className: 'fields' });
  const inputs = FIELDS.map((field) => makeField(doc, form, field.label, field.type));
  const password = makeField(doc, form, 'Password', 'password');
  password.setAttribute('autocomplete', 'new-password');
  password.setAttribute('placeholder', 'unchanged');
  const ok = makeElement(doc, 'button', { className: 'primary', text: 'OK' });
  const cancel = makeElement(doc, 'button', { text: 'Cancel' });
  ok.type = 'submit';
  cancel.type = 'button';
  const buttons = makeElement(doc, 'div', { className: 'buttons' });
  buttons.append(ok, cancel);
  form.append(buttons);
  content.append(form);
  doc.body.replaceChildren(content);

  let passwordTyped = false;
  password.addEventListener('input', () => { passwordTyped = true; });
  const ui = { inputs, password, ok, cancel, form, pending: null };

  const save = async () => {
    for (const [i, field] of FIELDS.entries()) {
      await attempt(() => sharing.set(field.property, String(inputs[i].value ?? '')));
    }
    if (passwordTyped) await attempt(() => sharing.set(PASSWORD_PROPERTY, String(password.value ?? '')));
    await attempt(() => sharing.call('SaveRemoteControlSettings'));
    await attempt(() => sharing.call('CancelRemoteUI'));
  };
  form.addEventListener('submit', (event) => {
    event.preventDefault?.();
    ui.pending = save();
    return ui.pending;
  });
  cancel.addEventListener('click', () => {
    ui.pending = attempt(() => sharing.call('CancelRemoteUI'));
    return ui.pending;
  });
  doc.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' || event.key === 'Esc') ui.pending = attempt(() => sharing.call('CancelRemoteUI'));
  });

  for (const [i, field] of FIELDS.entries()) {
    const value = await attempt(() => sharing.get(field.property));
    inputs[i].value = value == null ? '' : String(value);
  }
  inputs[0].focus();
  await sizeWindow(sharing, 'RemoteUI', content);
  return ui;
}

if (typeof document !== 'undefined' && document.body?.dataset.page === 'remote') {
  boot(['ApplicationSharing'], ({ doc, bridge }) =>
    startRemote({ doc, sharing: bridge.ApplicationSharing }));
}
