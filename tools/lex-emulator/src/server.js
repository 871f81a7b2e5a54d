'use strict';
// The emulator process: one HTTP/2 listener (TLS with ALPN h2, HTTP/1.1 allowed for STS and the control API),
// optionally a cleartext h2c listener and a metadata listener. Routes StartConversation, STS and /_emulator/.
const fs = require('fs');
const path = require('path');
const http2 = require('http2');
const crypto = require('crypto');
const { ServiceModel } = require('./model');
const { loadBots, Dialog } = require('./bots');
const { Recognizer } = require('./asr');
const { ensureCertificates } = require('./certs');
const { verifyRequest, SigV4Error } = require('./sigv4');
const { Conversation } = require('./conversation');
const { handleSts } = require('./sts');
const { createMetadataServer } = require('./metadata');
const { DEFAULT_SETTINGS, applySettings } = require('./settings');
const { encodeException } = require('./eventstream');
const { RandomFaults } = require('./randomfaults');

// The draft alias every bot has; its quotas are smaller than a published alias's.
const TEST_ALIAS_ID = 'TSTALIASID';
const ROUTE = /^\/bots\/([^/]+)\/botAliases\/([^/]+)\/botLocales\/([^/]+)\/sessions\/([^/]+)\/conversation$/;
const FRONT_END_NAMESPACE = 'http://internal.amazon.com/coral/com.amazon.coral.service/';
const ERROR_TYPE_BY_STATUS = {
  400: 'ValidationException',
  403: 'AccessDeniedException',
  404: 'ResourceNotFoundException',
  409: 'ConflictException',
  424: 'DependencyFailedException',
  429: 'ThrottlingException',
  500: 'InternalServerException',
  502: 'BadGatewayException',
};

class Session {
  constructor(id, locale, logLimit) {
    this.id = id;
    this.logLimit = logLimit;
    this.dialog = new Dialog(locale);
    this.eventCounter = 0;
    this.script = [];
    this.events = [];
    this.active = null;
    this.streams = []; // one entry per stream opened on the session: the region it was signed for
  }

  nextScripted() {
    return this.script.length ? this.script.shift() : null;
  }

  log(type, detail) {
    this.events.push({ type, detail, at: Date.now() });
    if (this.events.length > this.logLimit) this.events.splice(0, this.events.length - this.logLimit);
  }
}

class Emulator {
  constructor(options) {
    this.settings = applySettings({ ...DEFAULT_SETTINGS }, options.settings || {});
    this.stateDir = path.resolve(options.stateDir);
    this.botsDir = path.resolve(options.botsDir);
    fs.mkdirSync(this.stateDir, { recursive: true });
    this.lexModel = ServiceModel.load('lexv2-runtime', '2020-08-07');
    this.stsModel = ServiceModel.load('sts', '2011-06-15');
    this.bots = loadBots(this.botsDir);
    this.recognizer = new Recognizer({ stateDir: this.stateDir, engine: this.settings.asr });
    this.tls = ensureCertificates(this.stateDir);
    this.base = this.loadBaseCredentials();
    this.credentials = new Map([[this.base.accessKeyId, this.base]]);
    this.controlToken = crypto.randomBytes(16).toString('hex');
    this.containerToken = crypto.randomBytes(16).toString('hex');
    this.webIdentityTokens = new Set([crypto.randomBytes(24).toString('base64url')]);
    this.sessions = new Map();
    this.faults = new Map(); // session id or '*' -> [fault]
    this.aliasStreams = new Map();
    this.stats = {
      streamsStarted: 0,
      streamsActive: 0,
      eventsReceived: 0,
      unsignedStreamEnds: 0,
      turns: 0,
      signatureFailures: 0,
      chunkSignatureFailures: 0,
      throttled: 0,
      metadataRequests: 0,
    };
    this.h2Sessions = new Set();
    this.randomFaults = new RandomFaults(this.settings, (line) => this.log(line));
  }

  log(line) {
    // LEX_EMULATOR_LOG shows the log of an emulator that a test harness started with --quiet.
    if (!this.settings.quiet || process.env.LEX_EMULATOR_LOG) process.stderr.write(`lex-emulator: ${line}\n`);
  }

  requestId() {
    return crypto.randomUUID();
  }

  loadBaseCredentials() {
    const file = path.join(this.stateDir, 'credentials.json');
    if (fs.existsSync(file)) return JSON.parse(fs.readFileSync(file, 'utf8'));
    const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
    const id = 'AKIA' + [...crypto.randomBytes(16)].map((b) => alphabet[b % 32]).join('');
    const creds = { accessKeyId: id, secretAccessKey: crypto.randomBytes(30).toString('base64') };
    fs.writeFileSync(file, JSON.stringify(creds), { mode: 0o600 });
    return creds;
  }

  addCredentials(c) {
    this.credentials.set(c.accessKeyId, c);
  }

  lookupCredentials(id) {
    return this.credentials.get(id) || null;
  }

  session(key, sessionId, locale) {
    let s = this.sessions.get(key);
    if (!s) {
      // Sink mode serves load tests with many sessions: keep little of each.
      s = new Session(sessionId, locale, this.settings.sink ? 50 : 2000);
      const file = path.join(this.stateDir, 'transcripts', `${sessionId}.txt`);
      if (/^[0-9a-zA-Z._:-]+$/.test(sessionId) && fs.existsSync(file)) {
        s.script = fs.readFileSync(file, 'utf8').split('\n').map((l) => l.trim()).filter(Boolean);
      }
      const pending = this.pendingScripts && this.pendingScripts.get(sessionId);
      if (pending) {
        s.script.push(...pending);
        this.pendingScripts.delete(sessionId);
      }
      this.sessions.set(key, s);
    }
    return s;
  }

  sessionsById(id) {
    return [...this.sessions.values()].filter((s) => s.id === id);
  }

  takeFault(sessionId) {
    for (const key of [sessionId, '*']) {
      const list = this.faults.get(key);
      if (!list || !list.length) continue;
      const f = list[0];
      if (f.times !== -1) {
        f.times = (f.times ?? 1) - 1;
        if (f.times <= 0) list.shift();
      }
      return { ...f };
    }
    return null;
  }

  releaseStream(conv) {
    if (conv.released) return;
    conv.released = true;
    this.stats.streamsActive--;
    const n = (this.aliasStreams.get(conv.aliasKey) || 1) - 1;
    this.aliasStreams.set(conv.aliasKey, n);
    if (conv.session.active === conv) conv.session.active = null;
  }

  // --- HTTP plumbing -----------------------------------------------------------------------------------------

  onSession(session) {
    this.h2Sessions.add(session);
    session.on('close', () => this.h2Sessions.delete(session));
    session.on('error', () => {});
    if (this.settings.maxConcurrentStreams !== DEFAULT_SETTINGS.maxConcurrentStreams) {
      session.settings({ maxConcurrentStreams: this.settings.maxConcurrentStreams });
    }
  }

  onStream(stream, headers) {
    stream.on('error', () => {});
    const rawPath = headers[':path'] || '/';
    const pathOnly = rawPath.split('?')[0];
    if (ROUTE.test(pathOnly)) {
      this.startConversation(stream, headers, rawPath).catch((err) => {
        this.log(`StartConversation failed: ${err.stack || err}`);
        this.errorResponse(stream, 500, 'InternalServerException', 'An internal error occurred.');
      });
      return;
    }
    collect(stream, (body) => {
      this.simpleRequest({ method: headers[':method'], rawPath, headers: lowerHeaders(headers), body })
        .then((r) => {
          if (stream.destroyed) return;
          stream.respond({ ':status': r.status, ...r.headers });
          stream.end(r.body);
        })
        .catch((err) => {
          this.log(`request failed: ${err.stack || err}`);
          if (!stream.destroyed) {
            stream.respond({ ':status': 500 });
            stream.end();
          }
        });
    });
  }

  onHttp1(req, res) {
    if (req.httpVersionMajor === 2) return; // handled as a stream
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const headers = lowerHeaders(req.headers);
      const body = Buffer.concat(chunks);
      if (ROUTE.test(req.url.split('?')[0])) {
        sendJson(res, 400, 'ValidationException', 'StartConversation requires HTTP/2.', this.requestId());
        return;
      }
      this.simpleRequest({ method: req.method, rawPath: req.url, headers, body })
        .then((r) => {
          res.writeHead(r.status, r.headers);
          res.end(r.body);
        })
        .catch((err) => {
          this.log(`request failed: ${err.stack || err}`);
          res.writeHead(500);
          res.end();
        });
    });
  }

  async simpleRequest(req) {
    const p = req.rawPath.split('?')[0];
    if (p.startsWith('/_emulator/')) return this.control(req);
    if (p === '/' && (req.method === 'POST' || req.method === 'GET')) return handleSts(this, req);
    return jsonResult(404, 'UnknownOperationException', `No operation at ${p}.`, this.requestId());
  }

  // AWS's front end, which checks the signature, names its error types with a namespace after a colon.
  errorResponse(stream, status, type, message, frontEnd = false) {
    if (stream.destroyed || stream.headersSent) return;
    stream.respond({
      ':status': status,
      'content-type': 'application/json',
      'x-amzn-errortype': frontEnd ? `${type}:${FRONT_END_NAMESPACE}` : type,
      'x-amzn-requestid': this.requestId(),
    });
    stream.end(JSON.stringify({ message }));
  }

  // --- StartConversation -------------------------------------------------------------------------------------

  async startConversation(stream, rawHeaders, rawPath) {
    const headers = lowerHeaders(rawHeaders);
    const [, botEnc, aliasEnc, localeEnc, sessionEnc] = ROUTE.exec(rawPath.split('?')[0]);
    const [botId, aliasId, localeId, sessionId] = [botEnc, aliasEnc, localeEnc, sessionEnc].map(safeDecode);
    // A fault set through the control API wins over a random one.
    const fault = this.takeFault(sessionId) || this.randomFaults.choose(sessionId, true, 0);
    if (fault && fault.stall) {
      this.log(`fault stall session=${sessionId}`);
      this.randomFaults.fired(sessionId, fault);
      stream.on('data', () => {});
      return;
    }
    if (rawHeaders[':method'] !== 'POST') return this.errorResponse(stream, 405, 'ValidationException', 'StartConversation is a POST.');

    // Signature first, as the service's front end does: nothing about the bot is revealed to an unsigned caller.
    let auth;
    try {
      if (fault && fault.badSignature) throw new SigV4Error(403, 'InvalidSignatureException', 'The request signature we calculated does not match the signature you provided. Check your AWS Secret Access Key and signing method. Consult the service documentation for details.');
      auth = await verifyRequest({
        method: 'POST',
        rawPath,
        headers,
        credentials: (id) => this.lookupCredentials(id),
        service: 'lex',
      });
      this.checkRegion(auth.region, headers);
      this.log(`StartConversation session=${sessionId} region=${auth.region}`);
    } catch (e) {
      if (!(e instanceof SigV4Error)) throw e;
      this.stats.signatureFailures++;
      this.log(`signature refused session=${sessionId}: ${e.errorType}: ${e.message}`);
      return this.errorResponse(stream, e.status, e.errorType, e.message, true);
    }

    const m = this.lexModel;
    for (const [name, value, shape] of [
      ['botId', botId, 'BotIdentifier'],
      ['botAliasId', aliasId, 'BotAliasIdentifier'],
      ['localeId', localeId, 'LocaleId'],
      ['sessionId', sessionId, 'SessionId'],
    ]) {
      const err = value === null ? `${name} is not a valid URI component` : m.validate(shape, value, name);
      if (err) return this.errorResponse(stream, 400, 'ValidationException', err);
    }
    const mode = headers['x-amz-lex-conversation-mode'];
    if (mode !== undefined) {
      const err = m.validate('ConversationMode', mode, 'conversationMode');
      if (err) return this.errorResponse(stream, 400, 'ValidationException', err);
    }
    const ct = headers['content-type'];
    if (ct !== undefined && ct.split(';')[0].trim() !== 'application/vnd.amazon.eventstream') {
      return this.errorResponse(stream, 400, 'ValidationException', `Unsupported request content type '${ct}'; expected application/vnd.amazon.eventstream.`);
    }
    const sha = headers['x-amz-content-sha256'];
    if (sha !== undefined && sha !== 'STREAMING-AWS4-HMAC-SHA256-EVENTS') {
      return this.errorResponse(stream, 400, 'ValidationException', `x-amz-content-sha256 must be STREAMING-AWS4-HMAC-SHA256-EVENTS for an event stream.`);
    }

    if (fault && fault.httpStatus) {
      const type = fault.errorType || ERROR_TYPE_BY_STATUS[fault.httpStatus] || 'InternalServerException';
      this.log(`fault http ${fault.httpStatus} ${type} session=${sessionId}`);
      this.randomFaults.fired(sessionId, fault);
      return this.errorResponse(stream, fault.httpStatus, type, fault.message || 'Injected failure.');
    }

    let bot = this.bots.get(botId);
    let locale = bot && bot.locales.get(localeId);
    if (this.settings.sink) {
      bot = bot || this.bots.values().next().value;
      locale = locale || (bot && bot.locales.values().next().value);
    } else {
      let missing = null;
      if (!bot) missing = `Bot ${botId} not found.`;
      else if (!bot.aliases.has(aliasId)) missing = `Bot alias ${aliasId} not found for bot ${botId}.`;
      else if (!locale) missing = `Locale ${localeId} not found for bot ${botId}.`;
      if (missing) {
        if (this.settings.notFoundAsHttp) return this.errorResponse(stream, 404, 'ResourceNotFoundException', missing);
        return this.exceptionStream(stream, 'ResourceNotFoundException', missing);
      }
    }

    const aliasKey = `${botId}/${aliasId}`;
    const open = this.aliasStreams.get(aliasKey) || 0;
    const quota = aliasId === TEST_ALIAS_ID ? this.settings.testAliasQuota : this.settings.aliasQuota;
    const throttleAt = fault && fault.throttleAfter ? fault.throttleAfter : this.settings.throttleAfter;
    if (open >= quota || (throttleAt > 0 && open >= throttleAt)) {
      this.stats.throttled++;
      return this.errorResponse(stream, 429, 'ThrottlingException', 'Rate exceeded: too many concurrent conversations for this bot alias.');
    }

    if (stream.destroyed || stream.closed) return; // the client gave up while we checked
    const session = this.session(`${botId}/${aliasId}/${localeId}/${sessionId}`, sessionId, locale);
    session.streams.push({ region: auth.region });
    // API_runtime_StartConversation leaves conversationMode optional; taking AUDIO when it is absent is an assumption.
    const conversationMode = mode || 'AUDIO';
    const conv = new Conversation({ emu: this, stream, session, bot, locale, auth, fault, sink: this.settings.sink, aliasKey, conversationMode });
    this.aliasStreams.set(aliasKey, open + 1);
    this.stats.streamsStarted++;
    this.stats.streamsActive++;
    // The `conflict` fault answers as if the session's old stream were still held (as after a connection that
    // died without either side seeing it), whether or not one is.
    if ((session.active && !session.active.closed) || (fault && fault.conflict)) {
      if (fault && fault.conflict) {
        this.log(`fault conflict session=${sessionId}`);
        this.randomFaults.fired(sessionId, fault);
      }
      conv.start();
      session.log('conflict', {});
      conv.enqueue(() => conv.fail('ConflictException', `Session ${sessionId} already has an active conversation stream.`));
      return;
    }
    session.active = conv;
    conv.start();
  }

  // A stream answered 200 whose only message is an exception, as the service reports what the response event
  // stream carries. The client's events are read and dropped until it ends its side.
  exceptionStream(stream, type, message) {
    if (stream.destroyed || stream.headersSent) return;
    this.log(`exception ${type} before the conversation: ${message}`);
    stream.respond({ ':status': 200, 'content-type': 'application/vnd.amazon.eventstream', 'x-amzn-requestid': this.requestId() });
    stream.on('data', () => {});
    stream.end(encodeException(type, message));
  }

  checkRegion(region, headers) {
    const host = String(headers[':authority'] || headers.host || '');
    const m = /^runtime-v2-lex\.([a-z0-9-]+)\.amazonaws\.com/.exec(host);
    const want = this.settings.region ? this.settings.region.split(',').map((r) => r.trim()) : m ? [m[1]] : null;
    if (want && !want.includes(region)) {
      throw new SigV4Error(403, 'InvalidSignatureException', `Credential should be scoped to a valid region, not '${region}'.`);
    }
  }

  // --- control API ---------------------------------------------------------------------------------------------

  async control(req) {
    const id = this.requestId();
    if (req.headers['x-emulator-token'] !== this.controlToken) return jsonResult(403, 'AccessDeniedException', 'bad control token', id);
    const p = req.rawPath.split('?')[0];
    let body = {};
    if (req.body && req.body.length) {
      try {
        body = JSON.parse(req.body.toString('utf8'));
      } catch {
        return jsonResult(400, 'ValidationException', 'body is not JSON', id);
      }
    }
    const reply = (obj) => ({ status: 200, headers: { 'content-type': 'application/json' }, body: JSON.stringify(obj) });
    if (p === '/_emulator/faults' && req.method === 'POST') {
      const key = body.sessionId || '*';
      const f = { ...body };
      delete f.sessionId;
      if (!this.faults.has(key)) this.faults.set(key, []);
      this.faults.get(key).push(f);
      return reply({ ok: true });
    }
    if (p === '/_emulator/faults' && req.method === 'DELETE') {
      this.faults.clear();
      return reply({ ok: true });
    }
    if (p === '/_emulator/transcripts' && req.method === 'POST') {
      if (typeof body.sessionId !== 'string' || !Array.isArray(body.transcripts)) {
        return jsonResult(400, 'ValidationException', 'sessionId and transcripts are required', id);
      }
      const existing = this.sessionsById(body.sessionId);
      if (existing.length) for (const s of existing) s.script.push(...body.transcripts.map(String));
      else {
        this.pendingScripts = this.pendingScripts || new Map();
        this.pendingScripts.set(body.sessionId, body.transcripts.map(String));
      }
      return reply({ ok: true });
    }
    if (p === '/_emulator/settings' && req.method === 'POST') {
      try {
        applySettings(this.settings, body);
      } catch (e) {
        return jsonResult(400, 'ValidationException', e.message, id);
      }
      if (body.maxConcurrentStreams !== undefined) {
        for (const s of this.h2Sessions) if (!s.destroyed) s.settings({ maxConcurrentStreams: this.settings.maxConcurrentStreams });
      }
      return reply({ settings: this.settings });
    }
    // Temporary credentials the signature check accepts until expiresInSeconds from now (a negative value:
    // already expired).
    if (p === '/_emulator/credentials' && req.method === 'POST') {
      if (typeof body.expiresInSeconds !== 'number') return jsonResult(400, 'ValidationException', 'expiresInSeconds is required', id);
      const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
      const c = {
        accessKeyId: 'ASIA' + [...crypto.randomBytes(16)].map((b) => alphabet[b % 32]).join(''),
        secretAccessKey: crypto.randomBytes(30).toString('base64'),
        sessionToken: crypto.randomBytes(48).toString('base64'),
        expiration: new Date(Date.now() + body.expiresInSeconds * 1000),
      };
      this.addCredentials(c);
      return reply({ ...c, expiration: c.expiration.toISOString() });
    }
    if (p === '/_emulator/webidentity' && req.method === 'POST') {
      if (typeof body.token === 'string' && body.token.length >= 4) this.webIdentityTokens.add(body.token);
      return reply({ ok: true });
    }
    if (p === '/_emulator/stats' && req.method === 'GET') return reply(this.stats);
    const sm = /^\/_emulator\/sessions\/([^/]+)$/.exec(p);
    if (sm && req.method === 'GET') {
      const list = this.sessionsById(safeDecode(sm[1]) || '');
      if (!list.length) return jsonResult(404, 'ResourceNotFoundException', 'no such session', id);
      return reply(list.map((s) => ({ id: s.id, state: s.dialog.sessionState(), events: s.events, active: Boolean(s.active), streams: s.streams })));
    }
    return jsonResult(404, 'ResourceNotFoundException', `no control operation at ${p}`, id);
  }

  // --- start and stop ---------------------------------------------------------------------------------------------

  async listen({ listen, h2cListen, metadataListen }) {
    const tlsOptions = {
      key: fs.readFileSync(this.tls.key),
      cert: fs.readFileSync(this.tls.cert),
      allowHTTP1: true,
      settings: { maxConcurrentStreams: this.settings.maxConcurrentStreams },
    };
    const servers = {};
    const wire = (srv) => {
      srv.on('session', (s) => this.onSession(s));
      srv.on('stream', (stream, headers) => this.onStream(stream, headers));
      return srv;
    };
    const tlsServer = wire(http2.createSecureServer(tlsOptions));
    // Raw sockets by peer address, so that a fault can drop a connection without the GOAWAY that closing the
    // HTTP/2 session would send.
    this.rawSockets = new Map();
    const track = (sock) => {
      const key = `${sock.remoteAddress}:${sock.remotePort}`;
      this.rawSockets.set(key, sock);
      sock.on('close', () => this.rawSockets.delete(key));
    };
    tlsServer.on('secureConnection', track);
    tlsServer.on('request', (req, res) => this.onHttp1(req, res));
    servers.tls = tlsServer;
    if (h2cListen) {
      servers.h2c = wire(http2.createServer({ settings: { maxConcurrentStreams: this.settings.maxConcurrentStreams } }));
      servers.h2c.on('connection', track);
    }
    if (metadataListen) servers.metadata = createMetadataServer(this);
    this.servers = servers;
    const ports = {};
    const bind = (srv, address) =>
      new Promise((resolve, reject) => {
        const { host, port } = parseListen(address);
        srv.once('error', reject);
        srv.listen(port, host, () => resolve(srv.address().port));
      });
    ports.port = await bind(tlsServer, listen);
    if (servers.h2c) ports.h2cPort = await bind(servers.h2c, h2cListen);
    if (servers.metadata) ports.metadataPort = await bind(servers.metadata, metadataListen);
    this.ports = ports;
    return ports;
  }

  announcement() {
    const host = 'localhost';
    const a = {
      port: this.ports.port,
      endpoint: `https://${host}:${this.ports.port}`,
      caCert: this.tls.caCert,
      region: this.settings.region ? this.settings.region.split(',')[0].trim() : 'us-east-1',
      credentials: { accessKeyId: this.base.accessKeyId, secretAccessKey: this.base.secretAccessKey },
      controlToken: this.controlToken,
      webIdentityToken: [...this.webIdentityTokens][0],
      pid: process.pid,
      asr: this.recognizer.available ? 'pocketsphinx' : 'script-only',
      sink: this.settings.sink,
    };
    if (this.ports.h2cPort) a.h2cEndpoint = `http://${host}:${this.ports.h2cPort}`;
    if (this.ports.metadataPort) {
      a.metadataEndpoint = `http://127.0.0.1:${this.ports.metadataPort}`;
      a.containerCredentialsUri = `http://127.0.0.1:${this.ports.metadataPort}/container/credentials`;
      a.containerToken = this.containerToken;
    }
    return a;
  }

  dropConnection(session) {
    const sock = this.rawSockets.get(`${session.socket.remoteAddress}:${session.socket.remotePort}`);
    if (sock) sock.destroy();
    else session.destroy();
  }

  async close() {
    this.randomFaults.close();
    for (const s of this.h2Sessions) s.destroy();
    await Promise.all(Object.values(this.servers || {}).map((s) => new Promise((r) => s.close(() => r()))));
  }
}

function parseListen(address) {
  const m = /^(.*):(\d+)$/.exec(String(address));
  if (!m) throw new Error(`--listen wants HOST:PORT, got '${address}'`);
  return { host: m[1].replace(/^\[|\]$/g, ''), port: Number(m[2]) };
}

function safeDecode(s) {
  try {
    return decodeURIComponent(s);
  } catch {
    return null;
  }
}

function lowerHeaders(h) {
  const out = {};
  for (const [k, v] of Object.entries(h)) out[k.toLowerCase()] = v;
  return out;
}

function collect(stream, done) {
  const chunks = [];
  stream.on('data', (c) => chunks.push(c));
  stream.on('end', () => done(Buffer.concat(chunks)));
}

function jsonResult(status, type, message, requestId) {
  return {
    status,
    headers: { 'content-type': 'application/json', 'x-amzn-errortype': type, 'x-amzn-requestid': requestId },
    body: JSON.stringify({ message }),
  };
}

function sendJson(res, status, type, message, requestId) {
  const r = jsonResult(status, type, message, requestId);
  res.writeHead(r.status, r.headers);
  res.end(r.body);
}

module.exports = { Emulator, DEFAULT_SETTINGS, parseListen };
