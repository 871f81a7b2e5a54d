'use strict';
// Instance metadata (IMDSv2) and container credential endpoints, on their own plain HTTP listener, serving
// temporary credentials that the Lex endpoint accepts.
const http = require('http');
const crypto = require('crypto');
const { issueTemporary } = require('./sts');

const ROLE = 'lex-emulator-role';
const ROLE_ARN = `arn:aws:iam::123456789012:role/${ROLE}`;

function createMetadataServer(emu) {
  const tokens = new Map(); // token -> expiry ms
  let current = null;
  const creds = () => {
    const refreshMs = 60 * 1000;
    if (!current || current.expiration.getTime() - Date.now() < refreshMs) current = issueTemporary(emu, 3600, ROLE_ARN);
    return current;
  };
  return http.createServer((req, res) => {
    const send = (status, body, type = 'text/plain') => {
      res.writeHead(status, { 'content-type': type });
      res.end(body);
    };
    const url = new URL(req.url, 'http://localhost');
    emu.stats.metadataRequests++;
    if (url.pathname === '/latest/api/token') {
      if (req.method !== 'PUT') return send(405, '');
      const ttl = Number(req.headers['x-aws-ec2-metadata-token-ttl-seconds']);
      if (!Number.isInteger(ttl) || ttl < 1 || ttl > 21600) return send(400, '');
      const token = crypto.randomBytes(32).toString('base64');
      tokens.set(token, Date.now() + ttl * 1000);
      return send(200, token);
    }
    if (url.pathname.startsWith('/latest/')) {
      const token = req.headers['x-aws-ec2-metadata-token'];
      const expiry = token && tokens.get(token);
      if (!expiry || expiry < Date.now()) return send(401, '');
      if (url.pathname === '/latest/meta-data/iam/security-credentials/') return send(200, ROLE);
      if (url.pathname === `/latest/meta-data/iam/security-credentials/${ROLE}`) {
        const c = creds();
        return send(200, JSON.stringify({
          Code: 'Success',
          LastUpdated: new Date().toISOString(),
          Type: 'AWS-HMAC',
          AccessKeyId: c.accessKeyId,
          SecretAccessKey: c.secretAccessKey,
          Token: c.sessionToken,
          Expiration: c.expiration.toISOString(),
        }), 'application/json');
      }
      if (url.pathname === '/latest/meta-data/placement/region') return send(200, emu.settings.region || 'us-east-1');
      if (url.pathname === '/latest/dynamic/instance-identity/document') {
        return send(200, JSON.stringify({ region: emu.settings.region || 'us-east-1', accountId: '123456789012' }), 'application/json');
      }
      return send(404, '');
    }
    // Container credentials: the relative URI form, and the full URI form with its authorization token.
    if (url.pathname === '/v2/credentials/emulator' || url.pathname === '/container/credentials') {
      if (url.pathname === '/container/credentials' && req.headers.authorization !== emu.containerToken) {
        return send(401, JSON.stringify({ message: 'invalid authorization token' }), 'application/json');
      }
      const c = creds();
      return send(200, JSON.stringify({
        AccessKeyId: c.accessKeyId,
        SecretAccessKey: c.secretAccessKey,
        Token: c.sessionToken,
        Expiration: c.expiration.toISOString(),
        RoleArn: ROLE_ARN,
      }), 'application/json');
    }
    return send(404, '');
  });
}

module.exports = { createMetadataServer };
