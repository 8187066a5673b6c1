// Times @noble/post-quantum's ML-KEM-768 on the operations that
// mlkem768_bench.cc times, with the same fixed inputs; compare.sh runs both.
//   node noble_bench.mjs <dir>/node_modules
import { pathToFileURL } from 'node:url';
import path from 'node:path';

const modules = process.argv[2] ?? 'node_modules';
const { ml_kem768 } = await import(
  pathToFileURL(path.join(modules, '@noble/post-quantum/ml-kem.js')).href);

const seed = new Uint8Array(64);
seed[0] = 1;
seed[32] = 2;
const m = new Uint8Array(32);
m[0] = 3;
const { publicKey, secretKey } = ml_kem768.keygen(seed);
const { cipherText } = ml_kem768.encapsulate(publicKey, m);

function time(name, fn) {
  for (let i = 0; i < 200; i++) fn();  // warm up the JIT
  let n = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0n;
  while (elapsed < 2_000_000_000n) {
    for (let i = 0; i < 100; i++) fn();
    n += 100;
    elapsed = process.hrtime.bigint() - start;
  }
  const us = Number(elapsed) / 1000 / n;
  console.log(`${name.padEnd(24)} ${us.toFixed(1).padStart(8)} us  ${(1e6 / us).toFixed(0).padStart(8)} /s`);
}

time('noble keygen', () => ml_kem768.keygen(seed));
time('noble encapsulate', () => ml_kem768.encapsulate(publicKey, m));
time('noble decapsulate', () => ml_kem768.decapsulate(cipherText, secretKey));
