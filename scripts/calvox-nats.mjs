#!/usr/bin/env node
// A small NATS command for a running calvox service: puts and deletes
// softphones entries, sends requests and reads the buckets.
//
//   node scripts/calvox-nats.mjs softphone USER HOST[:PORT] [LOCATION] [TYPE]
//        puts the softphones entry of USER (password from SIP_PASSWORD; the
//        PBX's UDP port defaults to 5060, LOCATION to HOST)
//   node scripts/calvox-nats.mjs remove USER          deletes USER's entry
//   node scripts/calvox-nats.mjs request USER TYPE [ARG...]
//        sends the request TYPE (dial, hangup, hold, resume, dtmf, transfer,
//        answer, restart, ...) with [[[ARG, ...]]] and prints the reply; an
//        ARG written null is sent as JSON null (transfer null completes an
//        attended transfer)
//   node scripts/calvox-nats.mjs get BUCKET KEY       prints one entry
//   node scripts/calvox-nats.mjs keys BUCKET          prints the bucket's keys
//
// NATS_URL names the server (default nats://127.0.0.1:4222). The client is
// the npm package of tests/e2e (npm ci there, done by scripts/setup.sh).
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/e2e/package.json', import.meta.url));
const { connect, StringCodec } = require('nats');

const sc = StringCodec();
const usage = () => {
  process.stderr.write(
    'usage: calvox-nats.mjs softphone USER HOST[:PORT] [LOCATION] [TYPE] | remove USER |\n' +
      '       request USER TYPE [ARG...] | get BUCKET KEY | keys BUCKET\n');
  process.exit(2);
};
// The key of a user's entries and requests: standard Base64 without padding.
const userHash = (user) => Buffer.from(user, 'utf8').toString('base64').replace(/=+$/, '');

const [cmd, ...args] = process.argv.slice(2);
if (!cmd) usage();
const nc = await connect({ servers: process.env.NATS_URL || 'nats://127.0.0.1:4222', timeout: 5000 });
let status = 0;
try {
  const js = nc.jetstream();
  switch (cmd) {
    case 'softphone': {
      if (args.length < 2) usage();
      const [user, hostPort, location, type] = args;
      const [host, port] = hostPort.split(':');
      const password = process.env.SIP_PASSWORD;
      if (password === undefined) throw new Error('set SIP_PASSWORD to the account\'s password');
      const entry = { host, port: Number(port || 5060), protocol: 'udp', password, location: location || host,
                      type: type || '' };
      const kv = await js.views.kv('calvox-softphones');
      await kv.put(userHash(user), sc.encode(JSON.stringify(entry)));
      console.log(`softphones entry ${userHash(user)} put for ${user}`);
      break;
    }
    case 'remove': {
      if (args.length < 1) usage();
      const kv = await js.views.kv('calvox-softphones');
      await kv.delete(userHash(args[0]));
      console.log(`softphones entry ${userHash(args[0])} deleted`);
      break;
    }
    case 'request': {
      if (args.length < 2) usage();
      const [user, type, ...rest] = args;
      const msg = await nc.request(`rpc.CalVox.${userHash(user)}.${type}`, sc.encode(JSON.stringify([[rest.map((a) => (a === 'null' ? null : a))]])),
                                   { timeout: 40000 });
      console.log(sc.decode(msg.data));
      break;
    }
    case 'get': {
      if (args.length < 2) usage();
      const kv = await js.views.kv(args[0]);
      const e = await kv.get(args[1]);
      if (!e || e.operation !== 'PUT') {
        console.error('not found');
        status = 1;
      } else {
        console.log(sc.decode(e.value));
      }
      break;
    }
    case 'keys': {
      if (args.length < 1) usage();
      const kv = await js.views.kv(args[0]);
      for await (const k of await kv.keys()) console.log(k);
      break;
    }
    default:
      usage();
  }
} catch (e) {
  console.error(`calvox-nats: ${e.message}`);
  status = 1;
}
await nc.close();
process.exit(status);
