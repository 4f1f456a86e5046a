// Standard base64 (with padding) for bytes that cross as text: data addresses, the account's pictures and
// the files an answer sends. Encoding writes straight into a byte buffer, since building a text of a 40 MB
// file character by character first takes seconds.
const kAlphabet = new TextEncoder().encode('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/');
const kPad = 61; // "="

export function base64Of(bytes: ArrayBuffer | Uint8Array): string {
  const v = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  const out = new Uint8Array(Math.ceil(v.length / 3) * 4);
  let o = 0;
  let i = 0;
  for (; i + 2 < v.length; i += 3) {
    const n = (v[i] << 16) | (v[i + 1] << 8) | v[i + 2];
    out[o++] = kAlphabet[n >> 18];
    out[o++] = kAlphabet[(n >> 12) & 63];
    out[o++] = kAlphabet[(n >> 6) & 63];
    out[o++] = kAlphabet[n & 63];
  }
  const rest = v.length - i;
  if (rest > 0) {
    const n = (v[i] << 16) | (rest === 2 ? v[i + 1] << 8 : 0);
    out[o++] = kAlphabet[n >> 18];
    out[o++] = kAlphabet[(n >> 12) & 63];
    out[o++] = rest === 2 ? kAlphabet[(n >> 6) & 63] : kPad;
    out[o++] = kPad;
  }
  return new TextDecoder().decode(out);
}

export function base64ToBytes(text: string): Uint8Array {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

// The bytes of a "data:…;base64," address.
export const dataUrlBytes = (url: string) => base64ToBytes(url.slice(url.indexOf(',') + 1));
