'use strict';
// SigV4 checks done with the AWS SDK for JavaScript's own signer: the request's Authorization header, and the chain
// of chunk signatures that links every event of a stream to the one before it (the first to the request's).
const crypto = require('crypto');
const { SignatureV4 } = require('@smithy/signature-v4');

// The signer's hash interface over OpenSSL through node's crypto, several times faster than a pure-JavaScript
// SHA-256: with one check per 320-byte audio event, hashing is most of what a loaded emulator does.
class Sha256 {
  constructor(secret) {
    this.h = secret ? crypto.createHmac('sha256', toBuffer(secret)) : crypto.createHash('sha256');
  }

  update(data) {
    this.h.update(toBuffer(data));
  }

  async digest() {
    return new Uint8Array(this.h.digest());
  }
}

function toBuffer(data) {
  if (typeof data === 'string') return Buffer.from(data, 'utf8');
  if (ArrayBuffer.isView(data)) return Buffer.from(data.buffer, data.byteOffset, data.byteLength);
  return Buffer.from(data);
}

const MAX_SKEW_MS = 5 * 60 * 1000;

class SigV4Error extends Error {
  constructor(status, errorType, message) {
    super(message);
    this.status = status;
    this.errorType = errorType;
  }
}

const MSG_MISMATCH =
  'The request signature we calculated does not match the signature you provided. Check your AWS Secret Access Key and signing method. Consult the service documentation for details.';

function parseAuthorization(value) {
  if (typeof value !== 'string' || !value.startsWith('AWS4-HMAC-SHA256 ')) return null;
  const fields = {};
  for (const part of value.slice('AWS4-HMAC-SHA256 '.length).split(',')) {
    const eq = part.indexOf('=');
    if (eq < 0) return null;
    fields[part.slice(0, eq).trim()] = part.slice(eq + 1).trim();
  }
  if (!fields.Credential || !fields.SignedHeaders || !fields.Signature) return null;
  const scope = fields.Credential.split('/');
  if (scope.length !== 5 || scope[4] !== 'aws4_request') return null;
  return {
    accessKeyId: scope[0],
    date: scope[1],
    region: scope[2],
    service: scope[3],
    signedHeaders: fields.SignedHeaders.split(';'),
    signature: fields.Signature,
  };
}

function parseAmzDate(value) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(value || '');
  if (!m) return null;
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

// Splits a raw ":path" into its path and a query map of decoded names and values, the form the signer expects.
function splitPath(rawPath) {
  const q = rawPath.indexOf('?');
  const path = q < 0 ? rawPath : rawPath.slice(0, q);
  const query = {};
  if (q >= 0) {
    for (const pair of rawPath.slice(q + 1).split('&')) {
      if (!pair) continue;
      const eq = pair.indexOf('=');
      const k = decodeURIComponent((eq < 0 ? pair : pair.slice(0, eq)).replace(/\+/g, '%20'));
      const v = eq < 0 ? '' : decodeURIComponent(pair.slice(eq + 1).replace(/\+/g, '%20'));
      if (query[k] === undefined) query[k] = v;
      else query[k] = [].concat(query[k], v);
    }
  }
  return { path, query };
}

// Verifies a request signature. `credentials` is a lookup (accessKeyId -> {secretAccessKey, sessionToken, expiration}).
// `headers` are the received headers with lower-case names; `rawPath` is ":path" as sent.
// Resolves to {credentials, region, service, signature, signingDate}; rejects with SigV4Error as the service answers.
async function verifyRequest({ method, rawPath, headers, credentials, service, now = Date.now(), body }) {
  const auth = parseAuthorization(headers.authorization);
  if (!headers.authorization) {
    throw new SigV4Error(403, 'MissingAuthenticationTokenException', 'Missing Authentication Token');
  }
  if (!auth) {
    throw new SigV4Error(403, 'IncompleteSignatureException', 'Authorization header requires Credential, SignedHeaders and Signature.');
  }
  const creds = credentials(auth.accessKeyId);
  if (!creds) throw new SigV4Error(403, 'UnrecognizedClientException', 'The security token included in the request is invalid.');
  if (creds.sessionToken && headers['x-amz-security-token'] !== creds.sessionToken) {
    throw new SigV4Error(403, 'UnrecognizedClientException', 'The security token included in the request is invalid.');
  }
  if (creds.expiration && creds.expiration.getTime() <= now) {
    throw new SigV4Error(403, 'ExpiredTokenException', 'The security token included in the request is expired');
  }
  if (auth.service !== service) {
    throw new SigV4Error(403, 'InvalidSignatureException', `Credential should be scoped to correct service: '${service}'.`);
  }
  const signingDate = parseAmzDate(headers['x-amz-date']);
  if (!signingDate || !auth.signedHeaders.includes('x-amz-date')) {
    throw new SigV4Error(403, 'IncompleteSignatureException', 'Date must be in ISO-8601 \'basic format\' and signed.');
  }
  if (auth.date !== headers['x-amz-date'].slice(0, 8)) {
    throw new SigV4Error(403, 'InvalidSignatureException', 'Credential should be scoped to a valid date.');
  }
  if (Math.abs(signingDate.getTime() - now) > MAX_SKEW_MS) {
    throw new SigV4Error(403, 'InvalidSignatureException', 'Signature expired: the request time is too far from the server time.');
  }
  if (!auth.signedHeaders.includes('host') && !auth.signedHeaders.includes(':authority')) {
    throw new SigV4Error(403, 'IncompleteSignatureException', 'Host must be a signed header.');
  }

  // Exactly the headers the client listed take part, with the values received.
  const signed = {};
  for (const name of auth.signedHeaders) {
    if (name === 'x-amz-date') continue; // the signer adds it from signingDate
    if (name === 'x-amz-security-token' && creds.sessionToken) continue; // likewise
    let value = headers[name];
    if (name === 'host' && value === undefined) value = headers[':authority'];
    if (value === undefined) throw new SigV4Error(403, 'InvalidSignatureException', MSG_MISMATCH);
    signed[name] = Array.isArray(value) ? value.join(',') : String(value);
  }
  const unsignable = new Set();
  // Some signers leave the session token out of the signature and add it afterwards; the service takes both.
  if (creds.sessionToken && !auth.signedHeaders.includes('x-amz-security-token')) unsignable.add('x-amz-security-token');
  const listedSha = auth.signedHeaders.includes('x-amz-content-sha256');
  if (!listedSha && headers['x-amz-content-sha256'] !== undefined) {
    signed['x-amz-content-sha256'] = headers['x-amz-content-sha256'];
    unsignable.add('x-amz-content-sha256');
  }
  const { path, query } = splitPath(rawPath);
  const signer = new SignatureV4({
    credentials: { accessKeyId: auth.accessKeyId, secretAccessKey: creds.secretAccessKey, sessionToken: creds.sessionToken },
    region: auth.region,
    service: auth.service,
    sha256: Sha256,
    uriEscapePath: service !== 's3',
    applyChecksum: listedSha,
  });
  const result = await signer.sign(
    { method, protocol: 'https:', hostname: 'localhost', path, query, headers: signed, body },
    { signingDate, signableHeaders: new Set(auth.signedHeaders), unsignableHeaders: unsignable },
  );
  const expected = parseAuthorization(result.headers.authorization);
  if (
    !expected ||
    expected.signedHeaders.join(';') !== auth.signedHeaders.join(';') ||
    !timingSafeEqualHex(expected.signature, auth.signature)
  ) {
    throw new SigV4Error(403, 'InvalidSignatureException', MSG_MISMATCH);
  }
  return { credentials: creds, accessKeyId: auth.accessKeyId, region: auth.region, service: auth.service, signature: auth.signature, signingDate };
}

function timingSafeEqualHex(a, b) {
  if (typeof a !== 'string' || typeof b !== 'string' || a.length !== b.length) return false;
  return crypto.timingSafeEqual(Buffer.from(a), Buffer.from(b));
}

// Follows the chunk-signature chain of one stream. Each envelope message carries ":date" and ":chunk-signature";
// its payload is the inner event message.
class ChunkChain {
  constructor({ accessKeyId, credentials, region, service, seed }) {
    this.prior = seed;
    this.region = region;
    this.service = service;
    this.signer = new SignatureV4({
      credentials: { accessKeyId, secretAccessKey: credentials.secretAccessKey, sessionToken: credentials.sessionToken },
      region,
      service,
      sha256: Sha256,
    });
  }

  // Resolves to true and advances the chain when the envelope's signature is the one expected next.
  async verify(envelope) {
    const date = envelope.headers[':date'];
    const sig = envelope.headers[':chunk-signature'];
    if (!date || date.type !== 'timestamp' || !sig || sig.type !== 'binary') return false;
    const { signature } = await this.signer.signMessage(
      { message: { headers: { ':date': date }, body: envelope.body }, priorSignature: this.prior },
      { signingDate: date.value, signingRegion: this.region, signingService: this.service },
    );
    if (!timingSafeEqualHex(signature, Buffer.from(sig.value).toString('hex'))) return false;
    this.prior = signature;
    return true;
  }

  // Advances without checking (sampled verification in sink mode).
  skip(envelope) {
    const sig = envelope.headers[':chunk-signature'];
    if (sig && sig.type === 'binary') this.prior = Buffer.from(sig.value).toString('hex');
  }
}

module.exports = { verifyRequest, ChunkChain, SigV4Error, Sha256, parseAuthorization, parseAmzDate, splitPath };
