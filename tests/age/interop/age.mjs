// The independent age implementation, driven through files by the age tests
// and benchmark:
//   node age.mjs keygen [x25519]             identity, then recipient, one a line
//   node age.mjs encrypt RECIPIENT IN OUT [IN OUT]...
//   node age.mjs decrypt IDENTITY IN OUT [IN OUT]...
//   node age.mjs bench RECIPIENT IDENTITY SIZE...
//                                             one line a size: "SIZE ENC_SECONDS DEC_SECONDS" per operation
import { readFileSync, writeFileSync } from "node:fs";
import {
  Decrypter,
  Encrypter,
  generateHybridIdentity,
  generateX25519Identity,
  identityToRecipient,
} from "age-encryption";

async function encrypt(recipient, data) {
  const e = new Encrypter();
  e.addRecipient(recipient);
  return e.encrypt(data);
}

async function decrypt(identity, data) {
  const d = new Decrypter();
  d.addIdentity(identity);
  return d.decrypt(data, "uint8array");
}

// Seconds per operation, over at least half a second and three runs.
async function timeIt(fn) {
  let runs = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (runs < 3 || elapsed < 0.5) {
    await fn();
    runs++;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  return elapsed / runs;
}

const [cmd, ...args] = process.argv.slice(2);
switch (cmd) {
  case "keygen": {
    const id = args[0] === "x25519" ? await generateX25519Identity() : await generateHybridIdentity();
    process.stdout.write(`${id}\n${await identityToRecipient(id)}\n`);
    break;
  }
  case "encrypt":
  case "decrypt": {
    const op = cmd === "encrypt" ? encrypt : decrypt;
    for (let i = 1; i + 1 < args.length; i += 2) {
      writeFileSync(args[i + 1], await op(args[0], new Uint8Array(readFileSync(args[i]))));
    }
    break;
  }
  case "bench": {
    const [recipient, identity, ...sizes] = args;
    for (const size of sizes.map(Number)) {
      const plain = new Uint8Array(size).fill(7);
      const file = await encrypt(recipient, plain);
      const enc = await timeIt(() => encrypt(recipient, plain));
      const dec = await timeIt(() => decrypt(identity, file));
      process.stdout.write(`${size} ${enc} ${dec}\n`);
    }
    break;
  }
  default:
    process.stderr.write(`unknown command ${cmd}\n`);
    process.exit(2);
}
