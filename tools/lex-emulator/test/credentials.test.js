'use strict';
// STS and the metadata endpoints, driven by the SDK's own STS client and credential providers: every credential
// they hand out must then open a Lex conversation, and refused requests must look like STS's refusals.
const test = require('node:test');
const assert = require('node:assert/strict');
const { STSClient, AssumeRoleCommand, AssumeRoleWithWebIdentityCommand, GetCallerIdentityCommand } = require('@aws-sdk/client-sts');
const { NodeHttpHandler } = require('@smithy/node-http-handler');
const { fromInstanceMetadata } = require('@smithy/credential-provider-imds');
const { fromHttp } = require('@aws-sdk/credential-provider-http');
const https = require('https');
const { startEmulator, converse, lexClient, eventType, HEARTBEAT } = require('./helpers');

let info;
test.before(async () => {
  info = await startEmulator([...HEARTBEAT, '--metadata-listen', '127.0.0.1:0']);
});
test.after(async () => info && info.stop());

let n = 0;
const sid = (tag) => `${tag}-${process.pid}-${++n}`;
const ROLE = 'arn:aws:iam::123456789012:role/lex-caller';

function sts(credentials) {
  return new STSClient({
    region: info.region,
    endpoint: info.endpoint,
    credentials,
    requestHandler: new NodeHttpHandler({ httpsAgent: new https.Agent({ ca: info.ca }) }),
    maxAttempts: 1,
  });
}

async function lexWorks(credentials) {
  const c = converse(info, { mode: 'TEXT', sessionId: sid('creds'), client: lexClient(info, { credentials }) });
  c.q.push({ TextInputEvent: { text: 'order a pizza' } });
  const evs = await c.until('TextResponseEvent');
  c.q.end();
  await c.rest();
  return evs.some((e) => eventType(e) === 'IntentResultEvent');
}

test('AssumeRole gives temporary credentials that Lex accepts, and only with their session token', async () => {
  const out = await sts(info.credentials).send(new AssumeRoleCommand({ RoleArn: ROLE, RoleSessionName: 'test-session', DurationSeconds: 900 }));
  const c = out.Credentials;
  assert.match(c.AccessKeyId, /^ASIA/);
  assert.ok(c.Expiration instanceof Date && c.Expiration.getTime() > Date.now() + 800 * 1000);
  assert.equal(out.AssumedRoleUser.Arn, 'arn:aws:sts::123456789012:assumed-role/lex-caller/test-session');
  const temp = { accessKeyId: c.AccessKeyId, secretAccessKey: c.SecretAccessKey, sessionToken: c.SessionToken };
  assert.ok(await lexWorks(temp));
  const who = await sts(temp).send(new GetCallerIdentityCommand({}));
  assert.equal(who.UserId, c.AccessKeyId);
  // Without the token the key is unknown to the service.
  const client = lexClient(info, { credentials: { accessKeyId: c.AccessKeyId, secretAccessKey: c.SecretAccessKey } });
  const bad = converse(info, { mode: 'TEXT', sessionId: sid('notoken'), client });
  await assert.rejects(bad.pending, (e) => e.name === 'UnrecognizedClientException' && e.$metadata.httpStatusCode === 403);
  bad.q.end();
});

test('STS refuses what STS refuses', async () => {
  const cases = [
    [{ accessKeyId: info.credentials.accessKeyId, secretAccessKey: 'wrong' }, { RoleArn: ROLE, RoleSessionName: 'x1' }, 'SignatureDoesNotMatch', 403],
    [{ accessKeyId: 'AKIANOTKNOWN00000000', secretAccessKey: 'x' }, { RoleArn: ROLE, RoleSessionName: 'x1' }, 'InvalidClientTokenId', 403],
    [info.credentials, { RoleArn: ROLE, RoleSessionName: 'x' }, 'ValidationError', 400],
    [info.credentials, { RoleArn: ROLE, RoleSessionName: 'ok-name', DurationSeconds: 60 }, 'ValidationError', 400],
    [info.credentials, { RoleArn: 'arn:aws:iam::123:user/not-a-role', RoleSessionName: 'ok-name' }, 'ValidationError', 400],
  ];
  for (const [creds, input, name, status] of cases) {
    await assert.rejects(sts(creds).send(new AssumeRoleCommand(input)), (e) => e.name === name && e.$metadata.httpStatusCode === status, `${name} ${JSON.stringify(input)}`);
  }
});

test('AssumeRoleWithWebIdentity accepts the announced token only', async () => {
  const anonymous = sts({ accessKeyId: 'unused', secretAccessKey: 'unused' });
  const out = await anonymous.send(new AssumeRoleWithWebIdentityCommand({ RoleArn: ROLE, RoleSessionName: 'web', WebIdentityToken: info.webIdentityToken }));
  assert.ok(await lexWorks({ accessKeyId: out.Credentials.AccessKeyId, secretAccessKey: out.Credentials.SecretAccessKey, sessionToken: out.Credentials.SessionToken }));
  await assert.rejects(
    anonymous.send(new AssumeRoleWithWebIdentityCommand({ RoleArn: ROLE, RoleSessionName: 'web', WebIdentityToken: 'forged-token' })),
    (e) => e.name === 'InvalidIdentityTokenException' || e.name === 'InvalidIdentityToken',
  );
});

test('credentials expire: a short STS lifetime makes Lex refuse them afterwards', async () => {
  await info.control('POST', '/_emulator/settings', { stsDurationSeconds: 1 });
  try {
    const out = await sts(info.credentials).send(new AssumeRoleCommand({ RoleArn: ROLE, RoleSessionName: 'short' }));
    const temp = { accessKeyId: out.Credentials.AccessKeyId, secretAccessKey: out.Credentials.SecretAccessKey, sessionToken: out.Credentials.SessionToken };
    await new Promise((r) => setTimeout(r, Math.max(0, out.Credentials.Expiration.getTime() - Date.now()) + 50));
    const c = converse(info, { mode: 'TEXT', sessionId: sid('expired'), client: lexClient(info, { credentials: temp }) });
    await assert.rejects(c.pending, (e) => e.name === 'ExpiredTokenException' && e.$metadata.httpStatusCode === 403);
    c.q.end();
  } finally {
    await info.control('POST', '/_emulator/settings', { stsDurationSeconds: 0 });
  }
});

test('IMDSv2 and container endpoints serve credentials the SDK providers read and Lex accepts', async () => {
  process.env.AWS_EC2_METADATA_SERVICE_ENDPOINT = info.metadataEndpoint;
  const imds = await fromInstanceMetadata({ maxRetries: 0, timeout: 2000 })();
  assert.match(imds.accessKeyId, /^ASIA/);
  assert.ok(await lexWorks(imds));

  const container = await fromHttp({ awsContainerCredentialsFullUri: info.containerCredentialsUri, awsContainerAuthorizationToken: info.containerToken, maxRetries: 0 })();
  assert.ok(await lexWorks(container));
  await assert.rejects(fromHttp({ awsContainerCredentialsFullUri: info.containerCredentialsUri, awsContainerAuthorizationToken: 'wrong', maxRetries: 0 })());

  // IMDSv2: no metadata without a session token.
  const res = await fetch(`${info.metadataEndpoint}/latest/meta-data/iam/security-credentials/`);
  assert.equal(res.status, 401);
});
