// Signs a chain of event-stream messages with the AWS SDK for JavaScript (@smithy/signature-v4 and
// @smithy/eventstream-codec) the way its event-stream signing middleware wraps them, and prints the
// envelope of each as hex. Input (stdin, JSON): access_key, secret_key, region, service, seed,
// events: [{date_ms, final} or {date_ms, headers: [{name, value}] (strings), payload_hex}].
"use strict";
const { SignatureV4 } = require("@smithy/signature-v4");
const { EventStreamCodec } = require("@smithy/eventstream-codec");
const { Sha256 } = require("@aws-crypto/sha256-js");
const { toUtf8, fromUtf8 } = require("@smithy/util-utf8");

async function main() {
  const input = JSON.parse(require("fs").readFileSync(0, "utf8"));
  const signer = new SignatureV4({
    credentials: { accessKeyId: input.access_key, secretAccessKey: input.secret_key },
    region: input.region,
    service: input.service,
    sha256: Sha256,
  });
  const codec = new EventStreamCodec(toUtf8, fromUtf8);
  let prior = input.seed;
  const out = [];
  for (const ev of input.events) {
    let inner = new Uint8Array(0);
    if (!ev.final) {
      const headers = {};
      for (const h of ev.headers) headers[h.name] = { type: "string", value: h.value };
      inner = codec.encode({ headers, body: Buffer.from(ev.payload_hex, "hex") });
    }
    const date = new Date(ev.date_ms);
    const { signature } = await signer.sign(
      { message: { headers: { ":date": { type: "timestamp", value: date } }, body: inner }, priorSignature: prior },
      { signingDate: date },
    );
    const envelope = codec.encode({
      headers: {
        ":date": { type: "timestamp", value: date },
        ":chunk-signature": { type: "binary", value: Buffer.from(signature, "hex") },
      },
      body: inner,
    });
    out.push(Buffer.from(envelope).toString("hex"));
    prior = signature;
  }
  process.stdout.write(JSON.stringify({ envelopes: out }));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
