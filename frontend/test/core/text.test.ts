// Counting and cutting by characters must agree with Array.from, which reads a text by code points:
// a surrogate pair is one character, a lone surrogate (a text cut badly elsewhere) one as well.
import { describe, expect, it } from 'vitest';
import { charCount, firstChars } from '../../src/core/text';

const texts: [string, string][] = [
  ['empty', ''],
  ['plain letters', 'abc'],
  ['pairs only', '😀🎉'],
  ['a pair between letters', 'a😀b'],
  ['a lone high surrogate at the end', 'ab\ud83d'],
  ['a lone high surrogate before a letter', '\ud83dx'],
  ['a lone low surrogate', 'a\ude00b'],
  ['a low surrogate before a high one', '\ude00\ud83d'],
  ['two high surrogates then a low one', '\ud83d\ud83d\ude00'],
  ['letters of other scripts', 'Grüße, 世界'],
];

describe('texts by characters', () => {
  it.each(texts)('counts %s as Array.from does', (_, text) => {
    expect(charCount(text)).toBe(Array.from(text).length);
  });

  it.each(texts)('cuts %s where Array.from would, at every length', (_, text) => {
    const chars = Array.from(text);
    for (let n = 0; n <= chars.length + 1; n++) expect(firstChars(text, n)).toBe(chars.slice(0, n).join(''));
  });
});
