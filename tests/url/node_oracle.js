// Reads requests, one per line, and answers each on one line, every text hex-encoded UTF-8:
//   "U\t<input>\t<base or ->"  ->  "ok\t<href>\t<protocol>\t<username>\t<password>\t<host>\t<hostname>\t
//                                   <port>\t<pathname>\t<search>\t<hash>\t<origin>"  or  "fail"
//   "F\t<body>"                ->  "<pair count>\t<name>\t<value>...\t<body encoded again>"
'use strict';
const fs = require('fs');

const hex = (s) => Buffer.from(s, 'utf8').toString('hex');
const text = (h) => Buffer.from(h, 'hex').toString('utf8');

const answers = [];
for (const line of fs.readFileSync(process.argv[2], 'utf8').split('\n')) {
  if (line === '') continue;
  const [kind, a, b] = line.split('\t');
  if (kind === 'U') {
    let u;
    try {
      u = b === '-' ? new URL(text(a)) : new URL(text(a), text(b));
    } catch (e) {
      answers.push('fail');
      continue;
    }
    const fields = [u.href, u.protocol, u.username, u.password, u.host, u.hostname, u.port, u.pathname,
                    u.search, u.hash, u.origin];
    answers.push(['ok', ...fields.map(hex)].join('\t'));
  } else {
    // The constructor drops a leading "?", which the form decoder itself keeps; a leading "&" only adds
    // an empty piece, which the decoder skips.
    const params = new URLSearchParams('&' + text(a));
    const out = [String([...params].length)];
    for (const [name, value] of params) out.push(hex(name), hex(value));
    out.push(hex(params.toString()));
    answers.push(out.join('\t'));
  }
}
process.stdout.write(answers.join('\n') + '\n');
