// Times Node's URL on the addresses in the file named by argv[2] ("U\t<hex input>\t<hex base or ->"
// per line), for argv[3] rounds, and prints the nanoseconds per address.
'use strict';
const fs = require('fs');

const text = (h) => Buffer.from(h, 'hex').toString('utf8');
const cases = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l !== '').map((l) => {
  const [, a, b] = l.split('\t');
  return { input: text(a), base: b === '-' ? undefined : new URL(text(b)) };
});
const rounds = Number(process.argv[3] || 200);

function round() {
  let bytes = 0;
  for (const c of cases) {
    try {
      bytes += new URL(c.input, c.base).href.length;
    } catch (e) {
      bytes += 1;
    }
  }
  return bytes;
}

for (let i = 0; i < 20; ++i) round();  // let the JIT settle
const start = process.hrtime.bigint();
let sink = 0;
for (let i = 0; i < rounds; ++i) sink += round();
const elapsed = Number(process.hrtime.bigint() - start);
console.log((elapsed / (rounds * cases.length)).toFixed(1), sink);
