// When a message or a conversation was written, as the chat and the list of conversations show it.
import { describe, expect, it } from 'vitest';
import { writtenAt } from '../../src/chat/time';

describe('written at', () => {
  const now = new Date(2026, 11, 20, 9, 30);
  it.each([
    ['earlier today: the time alone', new Date(2026, 11, 20, 8, 5).getTime(), '08:05'],
    ['this year: the day and the time', new Date(2026, 2, 5, 14, 7).getTime(), '5 Mar, 14:07'],
    ['an earlier year: the date alone', new Date(2023, 2, 5, 14, 7).getTime(), '5 Mar 2023'],
    ['a time that is no time', Number.NaN, ''],
  ])('%s', (_case, at, shown) => {
    expect(writtenAt(at, now)).toBe(shown);
  });
});
