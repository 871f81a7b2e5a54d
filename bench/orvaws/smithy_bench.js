// The AWS SDK for JavaScript doing the work of OrvAwsEventStream_bench.cpp, for a side-by-side ratio.
// Input (stdin, JSON): iterations, samples, audio_event_json, decode_hex (one turn of Lex events, concatenated).
// Output: medians and every sample of
//   encode_sign_events_per_second: an audio event framed and signed as the SDK's event signer does;
//   decode_events_per_second: Lex's events received the way the SDK receives them: the real
//     LexRuntimeV2Client (default Node runtime configuration) sends StartConversation to a request handler
//     that answers 200 with the turns as the response body, and the caller iterates the response event
//     stream, so the SDK's own chunking, event-stream codec (CRCs, headers), unmarshalling and schema-driven
//     JSON deserialisation into its event objects all run;
//   decode_codec_json_events_per_second: only the codec's decode and JSON.parse of each message (a floor
//     under any client built on the SDK's codec).
// As the SDK runs in Node: SHA-256 and HMAC from Node's crypto, and rates per CPU-second of this process
// (all its threads, garbage collection included), the clock the C++ side reports.
"use strict";
const { Readable } = require("node:stream");
const { SignatureV4 } = require("@smithy/signature-v4");
const { EventStreamCodec } = require("@smithy/eventstream-codec");
const { Hash } = require("@smithy/core/serde");
const { toUtf8, fromUtf8 } = require("@smithy/util-utf8");
const { LexRuntimeV2Client, StartConversationCommand } = require("@aws-sdk/client-lex-runtime-v2");

const cpuSeconds = (since) => {
  const u = process.cpuUsage(since);
  return (u.user + u.system) / 1e6;
};

async function encodeAndSign(n, audio, codec, signer) {
  let prior = "0".repeat(64);
  const t0 = process.cpuUsage();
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
  return n / cpuSeconds(t0);
}

// One StartConversation whose response carries n turns; returns events per CPU-second of the receiving.
async function decodeWithSdk(n, turn) {
  const client = new LexRuntimeV2Client({
    region: "us-east-1",
    credentials: { accessKeyId: "AKIDEXAMPLE", secretAccessKey: "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY" },
    requestHandler: {
      handle: async () => ({
        response: {
          statusCode: 200,
          headers: { "content-type": "application/vnd.amazon.eventstream" },
          body: Readable.from((function* () {
            for (let i = 0; i < n; i++) yield turn;
          })()),
        },
      }),
      updateHttpClientConfig() {},
      httpHandlerConfigs: () => ({}),
    },
  });
  const out = await client.send(
    new StartConversationCommand({
      botId: "BOT12345",
      botAliasId: "TSTALIASID",
      localeId: "en_US",
      sessionId: "ch-0001@speechrecog",
      requestEventStream: (async function* () {})(),
    }),
  );
  let events = 0;
  let kinds = 0;
  const t0 = process.cpuUsage();
  for await (const event of out.responseEventStream) {
    events++;
    // What a handler reads first: which event it is.
    if (event.TranscriptEvent || event.IntentResultEvent || event.TextResponseEvent) kinds++;
  }
  const rate = events / cpuSeconds(t0);
  client.destroy();
  if (kinds !== events) throw new Error(`SDK handed out ${events - kinds} events of another kind`);
  return { rate, events };
}

function decodeCodecJson(n, frames, codec) {
  const t0 = process.cpuUsage();
  let events = 0;
  for (let i = 0; i < n; i++) {
    for (const f of frames) {
      const m = codec.decode(f);
      JSON.parse(toUtf8(m.body));
      events++;
    }
  }
  return events / cpuSeconds(t0);
}

async function main() {
  const input = JSON.parse(require("fs").readFileSync(0, "utf8"));
  const n = input.iterations;
  const samples = Math.max(1, input.samples || 5);
  const codec = new EventStreamCodec(toUtf8, fromUtf8);
  const signer = new SignatureV4({
    credentials: { accessKeyId: "AKIDEXAMPLE", secretAccessKey: "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY" },
    region: "us-east-1",
    service: "lex",
    sha256: Hash.bind(null, "sha256"),
  });
  const audio = JSON.parse(input.audio_event_json);
  const turn = Buffer.from(input.decode_hex, "hex");
  const frames = [];
  for (let off = 0; off < turn.length; ) {
    const len = turn.readUInt32BE(off);
    frames.push(new Uint8Array(turn.subarray(off, off + len)));
    off += len;
  }

  const encodeRates = [];
  const decodeRates = [];
  const codecRates = [];
  let eventsPerSample = 0;
  await decodeWithSdk(Math.min(n, 1000), turn);  // warm the client's code paths once
  for (let s = 0; s < samples; s++) {
    encodeRates.push(await encodeAndSign(n, audio, codec, signer));
    const sdk = await decodeWithSdk(n, turn);
    decodeRates.push(sdk.rate);
    eventsPerSample = sdk.events;
    codecRates.push(decodeCodecJson(n, frames, codec));
  }
  const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
  process.stdout.write(
    JSON.stringify({
      encode_sign_events_per_second: median(encodeRates),
      decode_events_per_second: median(decodeRates),
      decode_codec_json_events_per_second: median(codecRates),
      decode_events_per_sample: eventsPerSample,
      encode_sign_samples: encodeRates,
      decode_samples: decodeRates,
      decode_codec_json_samples: codecRates,
    }),
  );
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
