// Standard base64 (with padding) for bytes that cross as text: data addresses and the account's pictures.
export function base64ToBytes(text: string): Uint8Array {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

// In pieces, since one call of String.fromCharCode with millions of arguments overflows the stack.
export function bytesToBase64(bytes: Uint8Array): string {
  const piece = 0x8000;
  let raw = '';
  for (let i = 0; i < bytes.length; i += piece) raw += String.fromCharCode(...bytes.subarray(i, i + piece));
  return btoa(raw);
}

// The bytes of a "data:…;base64," address.
export const dataUrlBytes = (url: string) => base64ToBytes(url.slice(url.indexOf(',') + 1));
