// Identifiers the page makes. Request ids name one cancellable call in the core's one registry; record ids
// are 12 random bytes as 24 lower-case hex digits, the form the core uses for the ids it makes.
export function requestId(): string {
  return crypto.randomUUID();
}

const kIdBytes = 12;

export function recordId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(kIdBytes));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}
