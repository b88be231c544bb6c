import { describe, expect, it } from 'vitest';
import { lineDelta } from '../lib/consoleLines';
import type { LogLine } from '../lib/types';

const lines = Array.from({ length: 8 }, (_, i): LogLine => ({ text: `line ${i}`, stream: 'out' }));

describe('lineDelta', () => {
  it.each([
    ['nothing drawn yet', [], lines.slice(0, 3), { drop: 0, add: lines.slice(0, 3) }],
    ['lines added at the bottom', lines.slice(0, 3), lines.slice(0, 5), { drop: 0, add: lines.slice(3, 5) }],
    ['the window slides down', lines.slice(0, 4), lines.slice(2, 7), { drop: 2, add: lines.slice(4, 7) }],
    ['fewer at the bottom (a narrower tail)', lines.slice(0, 6), lines.slice(3, 6), { drop: 3, add: [] }],
    ['unchanged', lines.slice(1, 4), lines.slice(1, 4), { drop: 0, add: [] }],
    ['all drawn lines scrolled out', lines.slice(0, 3), lines.slice(5, 8), null],
    ['older lines come in above', lines.slice(4, 6), lines.slice(0, 6), null],
    ['a filter picks other lines', lines.slice(0, 4), [lines[0], lines[2], lines[3]], null],
    ['everything filtered out', lines.slice(0, 4), [], null],
    ['equal texts are other lines', lines.slice(0, 2), [{ ...lines[0] }, lines[1]], null],
  ])('%s', (_, drawn, shown, want) => {
    expect(lineDelta(drawn as LogLine[], shown as LogLine[])).toEqual(want);
  });
});
