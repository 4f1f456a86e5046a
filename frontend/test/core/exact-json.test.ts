// 64-bit integers from the core read exactly, by the engine's own reviver (where it hands over the
// literal) and by our reader (where it doesn't): both must give the same values.
import { describe, expect, it } from 'vitest';
import { engineKeepsSource, parseExact } from '../../src/core/exactJson';

const cases: [string, string, unknown][] = [
  ['past 2^53', '9007199254740993', '9007199254740993'],
  ['-2^63', '-9223372036854775808', '-9223372036854775808'],
  ['2^63-1', '9223372036854775807', '9223372036854775807'],
  ['the largest exact integer', '9007199254740991', 9007199254740991],
  ['a fraction', '1.5', 1.5],
  ['too large for a number', '1e400', '1e400'],
  ['a large number with an exponent', '1e300', 1e300],
  ['a small integer', '-42', -42],
  ['negative zero', '-0', -0],
  ['a row of cells', '[null,"(binary)",9007199254740993,true,2.25]', [null, '(binary)', '9007199254740993', true, 2.25]],
  [
    'an answer',
    ' {"columns":["id"],"rows":[[12345678901234567890],[1]],"truncated":false,"millis":3} ',
    { columns: ['id'], rows: [['12345678901234567890'], [1]], truncated: false, millis: 3 },
  ],
  // A long number makes each of these go through the reader, not JSON.parse.
  ['escapes in text', '{"a\\"b":"x\\u00e9\\n","__proto__":9007199254740993}', JSON.parse('{"a\\"b":"x\\u00e9\\n","__proto__":"9007199254740993"}')],
  ['empty containers', '{"a":[],"b":{}}', { a: [], b: {} }],
  ['long digits inside text', '["id 12345678901234567890",1e-300,123456789012345]', ['id 12345678901234567890', 1e-300, 123456789012345]],
  ['a long fraction', '[0.12345678901234567890,9007199254740993]', [0.1234567890123456789, '9007199254740993']],
];

describe.each([
  ['our reader', false],
  ["the engine's reviver", true],
])('%s', (_name, useSource) => {
  // Node 20 has no reviver source; the window's engine may.
  const supported = !useSource || engineKeepsSource;
  it.skipIf(!supported).each(cases)('%s', (_case, text, expected) => {
    expect(parseExact(text, useSource)).toEqual(expected);
  });
  it.skipIf(!supported)('refuses text that is not JSON', () => {
    for (const bad of ['', '[1,]', '{"a" 1}', '01', 'tru', '"open', '[1] x', '"a\u0001b"'])
      for (const text of [bad, `[9007199254740993,${bad}]`]) expect(() => parseExact(text, useSource), text).toThrow(SyntaxError);
  });
});
