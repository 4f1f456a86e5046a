// The reference decoder of the Encoding Standard (Debian's node-text-encoding, not Node's own
// TextDecoder, whose legacy encodings are ICU's) decoding a corpus the decoder tests wrote.
//
//   node encoding_oracle.js CORPUS
//
// CORPUS holds one case a line: the encoding's name, a space, the bytes in hexadecimal. Each line of
// the output is the decoded text as UTF-8 in hexadecimal, in the same order.
"use strict";
const fs = require("fs");
const { TextDecoder } = require("/usr/share/nodejs/text-encoding");

if (TextDecoder === globalThis.TextDecoder) throw new Error("got Node's own TextDecoder, not the reference");
const out = [];
for (const line of fs.readFileSync(process.argv[2], "utf8").split("\n")) {
  if (!line) continue;
  const [name, hex] = line.split(" ");
  const text = new TextDecoder(name, { ignoreBOM: true }).decode(Buffer.from(hex || "", "hex"));
  out.push(Buffer.from(text, "utf8").toString("hex"));
}
process.stdout.write(out.join("\n") + "\n");
