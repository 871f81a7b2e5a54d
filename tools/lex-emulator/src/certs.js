'use strict';
// A test CA and a server certificate for localhost/127.0.0.1, made with openssl on first start and kept in the
// state folder. Nothing here is meant to be trusted outside the tests.
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

function ensureCertificates(stateDir) {
  const dir = path.join(stateDir, 'tls');
  const files = {
    caCert: path.join(dir, 'ca.pem'),
    caKey: path.join(dir, 'ca-key.pem'),
    cert: path.join(dir, 'server.pem'),
    key: path.join(dir, 'server-key.pem'),
  };
  if (Object.values(files).every((f) => fs.existsSync(f))) return files;
  fs.mkdirSync(stateDir, { recursive: true });
  // Build in a scratch folder and rename it whole, so that two emulators starting on one state folder never mix
  // two sets; the loser of the race uses the winner's.
  const tmp = fs.mkdtempSync(path.join(stateDir, '.tls-'));
  try {
    fs.writeFileSync(
      path.join(tmp, 'server.ext'),
      [
        'basicConstraints=critical,CA:FALSE',
        'keyUsage=critical,digitalSignature,keyEncipherment',
        'extendedKeyUsage=serverAuth',
        'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1,DNS:*.localhost',
        '',
      ].join('\n'),
    );
    openssl(['ecparam', '-name', 'prime256v1', '-genkey', '-noout', '-out', 'ca-key.pem'], tmp);
    openssl(
      ['req', '-x509', '-new', '-key', 'ca-key.pem', '-sha256', '-days', '3650', '-subj', '/CN=Lex Emulator Test CA',
        '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
        '-out', 'ca.pem'],
      tmp,
    );
    openssl(['ecparam', '-name', 'prime256v1', '-genkey', '-noout', '-out', 'server-key.pem'], tmp);
    openssl(['req', '-new', '-key', 'server-key.pem', '-subj', '/CN=localhost', '-out', 'server.csr'], tmp);
    openssl(
      ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca-key.pem', '-CAcreateserial', '-days', '825',
        '-sha256', '-extfile', 'server.ext', '-out', 'server.pem'],
      tmp,
    );
    for (const f of ['ca.pem', 'ca-key.pem', 'server.pem', 'server-key.pem']) {
      fs.chmodSync(path.join(tmp, f), f.endsWith('key.pem') ? 0o600 : 0o644);
    }
    fs.rmSync(path.join(tmp, 'server.csr'));
    try {
      fs.renameSync(tmp, dir);
    } catch (e) {
      if (!['ENOTEMPTY', 'EEXIST'].includes(e.code)) throw e;
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  return files;
}

module.exports = { ensureCertificates };
