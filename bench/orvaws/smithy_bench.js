// The AWS SDK for JavaScript doing the work of OrvAwsEventStream_bench.cpp, for a side-by-side ratio.
// Input (stdin, JSON): iterations, audio_event_json, decode_hex (Lex events, concatenated).
// Output: {"encode_sign_events_per_second": n, "decode_events_per_second": n} (medians), with every sample.
// As the SDK runs in Node: SHA-256 and HMAC from Node's crypto (the Hash its Node runtime configuration
// uses), and rates per CPU-second of this process, the clock the C++ side reports.
"use strict";
const { SignatureV4 } = require("@smithy/signature-v4");
const { EventStreamCodec } = require("@smithy/eventstream-codec");
const { Hash } = require("@smithy/core/serde");
const { toUtf8, fromUtf8 } = require("@smithy/util-utf8");

async function main() {
  const input = JSON.parse(require("fs").readFileSync(0, "utf8"));
  const n = input.iterations;
  const codec = new EventStreamCodec(toUtf8, fromUtf8);
  const signer = new SignatureV4({
    credentials: { accessKeyId: "AKIDEXAMPLE", secretAccessKey: "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY" },
    region: "us-east-1",
    service: "lex",
    sha256: Hash.bind(null, "sha256"),
  });
  const audio = JSON.parse(input.audio_event_json);
  let prior = "0".repeat(64);
  const cpuSeconds = (since) => {
    const u = process.cpuUsage(since);
    return (u.user + u.system) / 1e6;
  };
  const samples = Math.max(1, input.samples || 5);
  const encodeRates = [];
  const decodeRates = [];
  for (let s = 0; s < samples; s++) {
  let t0 = process.cpuUsage();
  for (let i = 0; i < n; i++) {
    const body = fromUtf8(JSON.stringify(audio));
    const inner = codec.encode({
      headers: {
        ":message-type": { type: "string", value: "event" },
        ":event-type": { type: "string", value: "AudioInputEvent" },
        ":content-type": { type: "string", value: "application/json" },
      },
      body,
    });
    const date = new Date();
    const { signature } = await signer.sign(
      { message: { headers: { ":date": { type: "timestamp", value: date } }, body: inner }, priorSignature: prior },
      { signingDate: date },
    );
    codec.encode({
      headers: {
        ":date": { type: "timestamp", value: date },
        ":chunk-signature": { type: "binary", value: Buffer.from(signature, "hex") },
      },
      body: inner,
    });
    prior = signature;
  }
  encodeRates.push(n / cpuSeconds(t0));

  // Split the stream into its messages once; decoding each then parses its JSON, as a client does.
  const stream = Buffer.from(input.decode_hex, "hex");
  const frames = [];
  for (let off = 0; off < stream.length; ) {
    const len = stream.readUInt32BE(off);
    frames.push(new Uint8Array(stream.subarray(off, off + len)));
    off += len;
  }
  t0 = process.cpuUsage();
  let events = 0;
  for (let i = 0; i < n; i++) {
    for (const f of frames) {
      const m = codec.decode(f);
      JSON.parse(toUtf8(m.body));
      events++;
    }
  }
  decodeRates.push(events / cpuSeconds(t0));
  }
  const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
  process.stdout.write(
    JSON.stringify({
      encode_sign_events_per_second: median(encodeRates),
      decode_events_per_second: median(decodeRates),
      encode_sign_samples: encodeRates,
      decode_samples: decodeRates,
    }),
  );
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
