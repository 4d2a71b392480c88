// The page: reads the session from the address's fragment (#sid=..&key=..&role=..), joins,
// draws what arrives, shows the session's state, and leaves when the page goes away.

import { Decoder } from './decoder.js';
import { InputQueue, streamButton, virtualKey, wheelNotches } from './input.js';
import { CLOSED, Session } from './session.js';
import { Screen } from './screen.js';

const STOP_TEXT = {
  0: 'Stopped.',
  2: 'The presenter ended the share.',
  4: 'The session ended',
  9: 'The session is full.',
};

export function readFragment(hash) {
  const fields = {};
  for (const part of hash.replace(/^#/, '').split(/[&,]/)) {
    const eq = part.indexOf('=');
    if (eq <= 0) continue;
    try {
      fields[part.slice(0, eq).toLowerCase()] = decodeURIComponent(part.slice(eq + 1));
    } catch {
      // a malformed escape leaves the field out
    }
  }
  return fields;
}

function start() {
  const status = document.getElementById('status');
  const stage = document.getElementById('stage');
  const screen = new Screen(document.getElementById('screen'),
    document.getElementById('cursor'), stage);
  const view = {
    state: 'starting', stopReason: null, message: '', packets: 0, lastDrawn: 0,
    inControl: false, qid: -1,
  };
  window.plexonViewer = view;

  const show = (text, ended = false) => {
    status.textContent = text;
    status.classList.toggle('ended', ended);
    status.classList.toggle('quiet', !ended && view.state === 'watching');
    view.message = text;
  };

  const args = readFragment(location.hash);
  const sid = parseInt(args.sid, 10);
  if (!(sid > 0) || !args.key) {
    view.state = 'ended';
    view.stopReason = 4;
    show('This link does not name a session: it needs #sid=…&key=… (and role=…).', true);
    return;
  }
  const role = (args.role || 'guest').slice(0, 79);
  const askForControl = (args.askforcontrol || '').toLowerCase() === 'yes';

  let session = null;
  let input = null;
  const stop = (code, detail) => {
    if (view.state === 'ended') return;
    view.state = 'ended';
    view.stopReason = code;
    view.inControl = false;
    input?.setControl(false);
    stage.classList.remove('in-control');
    screen.clear();
    show(`${STOP_TEXT[code] ?? 'Stopped.'}${detail ? ' ' + detail : ''}`, true);
  };

  const decoder = new Decoder({
    requestFullUpdate: () => session.sendCommand('ac=sd&data=FullUpdateRequested'),
    resized: (w, h) => screen.resize(w, h),
    remoteControl: (enable, name) => {
      if (name && name.toLowerCase() !== role.toLowerCase()) return;
      view.inControl = enable;
      decoder.inControl = enable;
      input.setControl(enable);
      stage.classList.toggle('in-control', enable);
      if (enable) stage.focus();
      show(enable ? 'You control the presenter\'s screen.' : 'Watching.');
    },
    log: (text) => console.debug(text),
  });

  view.decoder = decoder; // for diagnostics and the tests
  session = new Session({
    url: new URL('/dataserver/ds.dll', location.href).href,
    sid, key: args.key, role,
    sink: {
      joined: (qid) => {
        view.qid = qid;
        view.state = 'joined';
        show('Joined; waiting for the presenter\'s screen…');
        if (askForControl) session.sendCommand(`ac=sd&data=RequestControl*role=${role}`);
      },
      data: (packet) => {
        const result = decoder.parse(packet);
        view.packets++;
        if (result.dirty.length || result.cursor) {
          screen.draw(decoder, result.dirty, result.cursor);
          view.lastDrawn = performance.now();
        }
        if (decoder.image && view.state !== 'watching' && view.state !== 'ended') {
          view.state = 'watching';
          show(view.inControl ? 'You control the presenter\'s screen.' : 'Watching.');
        }
      },
      participant: (joined, qid, name) => {
        if (!joined && name.toLowerCase() === 'agent') {
          stop(2);
          session.leave();
        }
      },
      closed: (reason, detail) => {
        if (reason === CLOSED.left) return stop(0);
        if (reason === CLOSED.full) return stop(9);
        const why = detail === 'msg=Wrong Key'
          ? 'The data server refused the key: check that the link is complete and current.'
          : detail ? `(${detail.replace(/^msg=/, '')})` : '';
        stop(4, why);
      },
      log: (text) => console.debug(text),
    },
  });

  input = new InputQueue({ role, send: (text) => session.sendCommand(text) });
  const imagePoint = (event) => screen.toImage(event.clientX, event.clientY);
  stage.addEventListener('pointermove', (event) => {
    if (!view.inControl) return;
    const [x, y] = imagePoint(event);
    input.move(x, y);
    screen.moveCursor(decoder, x - decoder.cursor.hotX, y - decoder.cursor.hotY);
  });
  stage.addEventListener('pointerdown', (event) => {
    if (!view.inControl) return;
    stage.focus();
    const [x, y] = imagePoint(event);
    input.move(x, y);
    input.buttonDown(streamButton(event.button));
    event.preventDefault();
  });
  stage.addEventListener('pointerup', (event) => {
    if (view.inControl) input.buttonUp(streamButton(event.button));
  });
  stage.addEventListener('contextmenu', (event) => view.inControl && event.preventDefault());
  stage.addEventListener('wheel', (event) => {
    if (!view.inControl) return;
    const notches = wheelNotches(event);
    if (notches !== 0) input.wheel(notches);
    event.preventDefault();
  }, { passive: false });
  stage.addEventListener('keydown', (event) => {
    if (!view.inControl) return;
    input.keyDown(virtualKey(event.code));
    event.preventDefault();
  });
  stage.addEventListener('keyup', (event) => {
    if (!view.inControl) return;
    input.keyUp(virtualKey(event.code));
    event.preventDefault();
  });
  window.addEventListener('resize', () => screen.fit());
  // The leave must outlive the page: a keepalive request.
  window.addEventListener('pagehide', () => session.leave({ beacon: true }));

  view.state = 'joining';
  show('Joining the session…');
  session.run();
}

if (typeof document !== 'undefined') start();
