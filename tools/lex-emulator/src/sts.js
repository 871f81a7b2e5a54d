'use strict';
// STS over the query protocol: AssumeRole (SigV4 checked), AssumeRoleWithWebIdentity (the token is the proof) and
// GetCallerIdentity. Issued credentials are temporary and are then accepted by the Lex endpoint until they expire.
const crypto = require('crypto');
const { verifyRequest, SigV4Error } = require('./sigv4');

const NS = 'https://sts.amazonaws.com/doc/2011-06-15/';
const ACCOUNT = '123456789012';

const STS_CODES = {
  InvalidSignatureException: 'SignatureDoesNotMatch',
  UnrecognizedClientException: 'InvalidClientTokenId',
  ExpiredTokenException: 'ExpiredToken',
  MissingAuthenticationTokenException: 'MissingAuthenticationToken',
  IncompleteSignatureException: 'IncompleteSignature',
};

function xmlEscape(s) {
  return String(s).replace(/[<>&'"]/g, (c) => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', "'": '&apos;', '"': '&quot;' })[c]);
}

function errorXml(status, code, message, requestId) {
  const type = status >= 500 ? 'Receiver' : 'Sender';
  return {
    status,
    headers: { 'content-type': 'text/xml', 'x-amzn-requestid': requestId },
    body: `<ErrorResponse xmlns="${NS}"><Error><Type>${type}</Type><Code>${code}</Code><Message>${xmlEscape(message)}</Message></Error><RequestId>${requestId}</RequestId></ErrorResponse>`,
  };
}

function randomId(prefix, len) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  const bytes = crypto.randomBytes(len);
  let s = prefix;
  for (let i = 0; i < len; i++) s += alphabet[bytes[i] % alphabet.length];
  return s;
}

// Makes temporary credentials and registers them with the emulator.
function issueTemporary(emu, durationSeconds, roleArn) {
  const seconds = emu.settings.stsDurationSeconds || durationSeconds || 3600;
  const creds = {
    accessKeyId: randomId('ASIA', 16),
    secretAccessKey: crypto.randomBytes(30).toString('base64'),
    sessionToken: crypto.randomBytes(96).toString('base64'),
    expiration: new Date(Math.floor(Date.now() / 1000) * 1000 + seconds * 1000),
    roleArn,
  };
  emu.addCredentials(creds);
  return creds;
}

function credentialsXml(c) {
  return `<Credentials><AccessKeyId>${c.accessKeyId}</AccessKeyId><SecretAccessKey>${xmlEscape(c.secretAccessKey)}</SecretAccessKey><SessionToken>${xmlEscape(c.sessionToken)}</SessionToken><Expiration>${c.expiration.toISOString()}</Expiration></Credentials>`;
}

function assumedRoleXml(roleArn, sessionName) {
  const role = roleArn.split('/').pop();
  return `<AssumedRoleUser><AssumedRoleId>AROA${ACCOUNT}EMULATOR:${xmlEscape(sessionName)}</AssumedRoleId><Arn>arn:aws:sts::${ACCOUNT}:assumed-role/${xmlEscape(role)}/${xmlEscape(sessionName)}</Arn></AssumedRoleUser>`;
}

function validateParams(model, shapeName, params) {
  const shape = model.shape(shapeName);
  const value = {};
  for (const [k, member] of Object.entries(shape.members)) {
    if (params[k] === undefined) continue;
    const t = model.shape(member.shape).type;
    if (t === 'integer' || t === 'long') {
      if (!/^-?\d+$/.test(params[k])) return `Value '${params[k]}' at '${k}' failed to satisfy constraint: Member must be a number`;
      value[k] = Number(params[k]);
    } else if (t === 'string') value[k] = params[k];
  }
  for (const req of shape.required || []) if (value[req] === undefined) value[req] = null;
  const err = model.validate(shapeName, Object.fromEntries(Object.entries(value).filter(([, v]) => v !== null)), shapeName);
  if (err) return err;
  const missing = (shape.required || []).find((r) => value[r] === null);
  return missing ? `1 validation error detected: Value null at '${missing}' failed to satisfy constraint: Member must not be null` : null;
}

// Handles one STS request. req: {method, rawPath, headers, body (Buffer)}. Resolves to {status, headers, body}.
async function handleSts(emu, req) {
  const requestId = emu.requestId();
  if (req.method !== 'POST') return errorXml(400, 'InvalidAction', 'STS accepts POST requests only.', requestId);
  const params = Object.fromEntries(new URLSearchParams(req.body.toString('utf8')));
  const action = params.Action;
  if (params.Version !== '2011-06-15') return errorXml(400, 'InvalidParameterValue', 'Version must be 2011-06-15.', requestId);
  const model = emu.stsModel;

  if (action === 'AssumeRoleWithWebIdentity') {
    const err = validateParams(model, 'AssumeRoleWithWebIdentityRequest', params);
    if (err) return errorXml(400, 'ValidationError', err, requestId);
    if (!emu.webIdentityTokens.has(params.WebIdentityToken)) {
      return errorXml(400, 'InvalidIdentityToken', 'The web identity token that was passed could not be validated by AWS.', requestId);
    }
    const c = issueTemporary(emu, params.DurationSeconds && Number(params.DurationSeconds), params.RoleArn);
    return ok(
      'AssumeRoleWithWebIdentity',
      `${credentialsXml(c)}<SubjectFromWebIdentityToken>emulator-subject</SubjectFromWebIdentityToken>${assumedRoleXml(params.RoleArn, params.RoleSessionName)}<Provider>emulator.localhost</Provider><Audience>lex-emulator</Audience>`,
      requestId,
    );
  }

  let auth;
  try {
    auth = await verifyRequest({
      method: req.method,
      rawPath: req.rawPath,
      headers: req.headers,
      credentials: (id) => emu.lookupCredentials(id),
      service: 'sts',
      body: req.body,
    });
  } catch (e) {
    if (!(e instanceof SigV4Error)) throw e;
    emu.stats.signatureFailures++;
    return errorXml(e.status, STS_CODES[e.errorType] || e.errorType, e.message, requestId);
  }
  if (action === 'AssumeRole') {
    const err = validateParams(model, 'AssumeRoleRequest', params);
    if (err) return errorXml(400, 'ValidationError', err, requestId);
    if (!/^arn:aws:iam::\d{12}:role\/[\w+=,.@\/-]+$/.test(params.RoleArn)) {
      return errorXml(400, 'ValidationError', `${params.RoleArn} is not a valid role ARN.`, requestId);
    }
    const c = issueTemporary(emu, params.DurationSeconds && Number(params.DurationSeconds), params.RoleArn);
    return ok('AssumeRole', `${credentialsXml(c)}${assumedRoleXml(params.RoleArn, params.RoleSessionName)}<PackedPolicySize>0</PackedPolicySize>`, requestId);
  }
  if (action === 'GetCallerIdentity') {
    const arn = auth.credentials.roleArn ? `arn:aws:sts::${ACCOUNT}:assumed-role/${auth.credentials.roleArn.split('/').pop()}/emulator` : `arn:aws:iam::${ACCOUNT}:user/emulator`;
    return ok('GetCallerIdentity', `<UserId>${auth.accessKeyId}</UserId><Account>${ACCOUNT}</Account><Arn>${arn}</Arn>`, requestId);
  }
  return errorXml(400, 'InvalidAction', `Could not find operation ${action} for version 2011-06-15`, requestId);
}

function ok(action, inner, requestId) {
  return {
    status: 200,
    headers: { 'content-type': 'text/xml', 'x-amzn-requestid': requestId },
    body: `<${action}Response xmlns="${NS}"><${action}Result>${inner}</${action}Result><ResponseMetadata><RequestId>${requestId}</RequestId></ResponseMetadata></${action}Response>`,
  };
}

module.exports = { handleSts, issueTemporary };
