// The viewer's side of a data-server session over fetch: join, a long-poll loop that carries
// acknowledgements, chunk reassembly and the envelope, participant notices, commands to the
// presenter, and leave. Requests have the same form as the native transport's.

import { ChunkAssembler, latin1, receiveChunk, receivePosted } from './chunks.js';
import { unwrapEnvelope } from './envelope.js';

export const CLOSED = { left: 0, failure: 2, refused: 4, full: 5 };
const TOO_MANY = 'ac=fail*msg=Too Many Participants in Session';
const MAX_COMMAND = 4000;

// Values inside the query: the characters that would end or change it are escaped.
export function encodeQueryValue(value) {
  let out = '';
  for (const ch of value) {
    const c = ch.charCodeAt(0);
    if (c <= 0x20 || c >= 0x7f || '&#%?+'.includes(ch))
      out += '%' + c.toString(16).toUpperCase().padStart(2, '0');
    else out += ch;
  }
  return out;
}

export class Session {
  // options: { url (the data server's /dataserver/ds.dll), sid, key, role, fetch, sink }
  // sink: data(packet), closed(reason, detail), participant(joined, qid, role), command(text),
  // log(text) — all optional.
  constructor({ url, sid, key, role, fetch = globalThis.fetch.bind(globalThis), sink = {} }) {
    this.object = `${url}?sid=${sid}&key=${encodeQueryValue(key)}`;
    this.role = role;
    this.fetch = fetch;
    this.sink = sink;
    this.qid = -1;
    this.hostQid = 0;
    this.alive = false;
    this.assembler = new ChunkAssembler();
    this.decompressOk = true;
    this.sendChain = Promise.resolve();
    this.abort = new AbortController();
  }

  async get(query, signal = this.abort.signal) {
    const response = await this.fetch(this.object + query, { cache: 'no-store', signal });
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    return new Uint8Array(await response.arrayBuffer());
  }

  close(reason, detail = '') {
    if (this.qid === -1 && !this.alive) return;
    this.qid = -1;
    this.alive = false;
    this.sink.closed?.(reason, detail);
  }

  // Joins and runs the poll loop until the session ends. Resolves when it has.
  async run() {
    this.alive = true;
    let reply;
    try {
      reply = latin1(await this.get(`&ac=join&role=${encodeQueryValue(this.role)}&data=opt=1`));
    } catch (e) {
      return this.close(CLOSED.failure, `the data server cannot be reached (${e.message})`);
    }
    if (reply.startsWith('ac=fail*'))
      return this.close(reply === TOO_MANY ? CLOSED.full : CLOSED.failure, reply.slice(8));
    const at = reply.indexOf('qid=');
    const qid = at < 0 ? 0 : parseInt(reply.slice(at + 4), 10) || 0;
    if (qid <= 0) return this.close(CLOSED.failure, 'the join reply holds no queue id');
    this.qid = qid;
    this.sink.joined?.(qid);

    let ack = 0;
    while (this.alive && this.qid === qid) {
      let query = `&ac=wd&qid=${qid}`;
      if (ack !== 0) query += `&data=Ack*qid=${qid}*pkt=${ack}&trg=${this.hostQid}`;
      let bytes;
      try {
        bytes = await this.get(query);
      } catch (e) {
        if (!this.alive) break;
        return this.close(CLOSED.failure, `the connection failed (${e.message})`);
      }
      ack = 0;
      if (!this.alive || this.qid !== qid) break;
      const outcome = await this.handleReply(bytes);
      if (outcome.stop) return;
      ack = outcome.ack;
    }
  }

  // One poll reply: { ack, stop }.
  async handleReply(bytes) {
    let text = latin1(bytes, 0, Math.min(bytes.length, 16));
    if (text.startsWith('&ac=sd&data=')) {
      const full = latin1(bytes).slice(12);
      const end = full.indexOf('&');
      return this.handleCommands(end < 0 ? full : full.slice(0, end));
    }
    if (text.startsWith('ac=fail*')) {
      this.close(CLOSED.refused, latin1(bytes).slice(8));
      return { ack: 0, stop: true };
    }
    if (text.startsWith('ac=pa&')) return { ack: 0, stop: false };
    if (text.startsWith('ac=pd*src=sc')) {
      const posted = receivePosted(bytes);
      if (!posted) return { ack: 0, stop: false };
      if (posted.hostQid !== undefined) this.hostQid = posted.hostQid;
      return { ack: posted.ack, stop: !(await this.deliver(posted.block)) };
    }
    if (text.startsWith('ac=cd*')) {
      const chunk = receiveChunk(this.assembler, bytes, this.qid);
      if (chunk.badTarget) {
        this.close(CLOSED.failure, 'a chunk without a target');
        return { ack: 0, stop: true };
      }
      if (chunk.hostQid !== undefined) this.hostQid = chunk.hostQid;
      if (chunk.block && !(await this.deliver(chunk.block))) return { ack: 0, stop: true };
      return { ack: chunk.ack, stop: false };
    }
    return this.handleCommands(latin1(bytes));
  }

  // A complete enveloped block: false when the session ended over it.
  async deliver(block) {
    const packet = await unwrapEnvelope(block);
    if (!packet) {
      if (this.decompressOk) {
        this.decompressOk = false;
        this.sink.log?.('UncompressData failed');
        return true;
      }
      this.close(CLOSED.failure, 'the data could not be unpacked');
      return false;
    }
    this.decompressOk = true;
    if (!this.alive) return false;
    const payload = latin1(packet, 0, Math.min(packet.length, 4));
    if (payload.startsWith('Ack*') || payload.startsWith('p2p*')) return true;
    try {
      this.sink.data?.(packet);
    } catch (e) {
      this.sink.log?.(`Caught an exception in PreOnData: ${e.message}`);
    }
    return true;
  }

  // "#"-separated commands: participant notices, acknowledgements, version queries.
  handleCommands(text) {
    let ack = 0;
    for (let command of text.split('#')) {
      if (!command) continue;
      const q = command.indexOf('qid=');
      const source = q < 0 ? 0 : parseInt(command.slice(q + 4), 10) || 0;
      const p = command.indexOf('*pkt=');
      if (p >= 0 && !command.startsWith('Ack')) ack = parseInt(command.slice(p + 5), 16) || 0;
      if (command.startsWith("_data='")) command = command.slice(7, -1);
      if (command.startsWith('ac=on*role=') || command.startsWith('ac=off*role=')) {
        const joined = command.startsWith('ac=on');
        let role = command.slice(command.indexOf('role=') + 5).slice(0, 255);
        role = role.split('*')[0].split('=')[0];
        if (joined && role === 'agent') this.hostQid = source;
        this.sink.participant?.(joined, source, role);
      } else if (command.startsWith('ac=vv')) {
        this.sendCommand('vv*opt=1');
      } else if (!command.startsWith('Ack*') && !command.startsWith('vv*') &&
                 !command.startsWith('tt*') && !command.startsWith('p2p') &&
                 !command.startsWith('ac=p2p') && !command.startsWith('ac=havesub') &&
                 !command.startsWith('ac=allunsub')) {
        this.sink.command?.(command);
      }
    }
    return { ack, stop: false };
  }

  // A text command to the presenter with this participant's qid appended, as "ac=sd" through
  // the data server. Commands go out one at a time, in order.
  sendCommand(text) {
    if (text.startsWith('ac=sd&data=')) text = text.slice(11);
    if (text.length > MAX_COMMAND || this.qid < 0) return Promise.resolve(false);
    const qid = this.qid;
    const command = `${text}*qid=${qid}`;
    const host = this.hostQid;
    let request = `&ac=sd&data=${command}&trg=${host}`;
    if (host !== 0) request += `&trg=${host}`;
    request += `&qid=${qid}`;
    const send = async () => {
      if (!this.alive) return false;
      try {
        const reply = latin1(await this.get(request, undefined));
        return !reply.toLowerCase().startsWith('ac=fail*');
      } catch {
        return false;
      }
    };
    this.sendChain = this.sendChain.then(send);
    return this.sendChain;
  }

  // Leaves the session. With beacon set (the page is going away) the request is sent so that
  // it outlives the page.
  leave({ beacon = false } = {}) {
    if (!this.alive) return;
    const qid = this.qid;
    this.alive = false;
    this.abort.abort();
    if (qid > 0) {
      const url = `${this.object}&ac=leave&qid=${qid}`;
      this.fetch(url, { keepalive: beacon, cache: 'no-store' }).catch(() => {});
    }
    this.qid = -1;
    this.sink.closed?.(CLOSED.left, '');
  }
}
