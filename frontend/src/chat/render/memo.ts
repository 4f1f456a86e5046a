// A bounded memo of a pure text-to-text function: what an answer draws is worked out once per source,
// however often a streamed answer asks again. The oldest entry goes first when the memo is full, since a
// long session can see any number of sources.
export function memoText(limit: number, compute: (source: string) => string): (source: string) => string {
  const done = new Map<string, string>();
  return (source) => {
    const cached = done.get(source);
    if (cached !== undefined) return cached;
    const value = compute(source);
    if (done.size >= limit) done.delete(done.keys().next().value as string);
    done.set(source, value);
    return value;
  };
}
