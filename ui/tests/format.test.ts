import { describe, expect, it } from 'vitest';
import { fnv1aHash, formatBytes, menuPosition } from '../lib/format';
import { renderMarkdown } from '../lib/markdown';
import { artByName, avatarArtFor, coverForVersion } from '../lib/art';

describe('fnv1aHash and formatBytes', () => {
  it('hash known values', () => {
    expect(fnv1aHash('')).toBe(2166136261);
    expect(fnv1aHash('a')).toBe(3826002220);
    expect(fnv1aHash('ünïcödé ✓')).toBeGreaterThanOrEqual(0);
  });
  it.each([
    [0, '0 B'], [null, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [102400, '100 KB'],
    [153600, '150 KB'], [5 * 1024 ** 4, '5120 GB'],
  ])('formatBytes(%s) = %s', (n, want) => expect(formatBytes(n as number)).toBe(want));
});

describe('art lookup', () => {
  const art = { 'cover-26-1': 'a', 'cover-26-2': 'b', 'cover-26-3': 'c', 'cover-snapshot': 's' };
  it.each([
    ['26.1', 'a'], ['26.1.2', 'a'], ['26.2.1', 'b'], ['26.3', 'c'], ['1.21.4', 's'], ['25w14a', 's'], [null, 'c'],
  ])('cover for %s', (v, want) => expect(coverForVersion(v, art)).toBe(want));

  it('finds the embedded pictures by name and gives every name a default avatar', () => {
    expect(artByName('hero')).toBeTruthy();
    expect(artByName('nope')).toBeNull();
    expect(avatarArtFor('')).toBe(avatarArtFor('?'));
    expect(avatarArtFor('Steve')).toBeTruthy();
  });
});

describe('renderMarkdown', () => {
  it.each([
    ['**bold** and *em*', '<p><strong>bold</strong> and <em>em</em></p>'],
    ['# Title\ntext\nmore', '<h2>Title</h2>\n<p>text more</p>'],
    ['1. one\n- two', '<ol><li>one</li></ol>\n<ul><li>two</li></ul>'],
    ['[site](https://qelm.example/a)', '<p><a href="#" data-href="https://qelm.example/a">site</a></p>'],
    ['[site](http://qelm.example/a)', '<p>[site](http://qelm.example/a)</p>'],
    ['<script>alert("x")</script>', '<p>&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;</p>'],
    ['[x](https://a.example/"onmouseover="y)', '<p><a href="#" data-href="https://a.example/&quot;onmouseover=&quot;y">x</a></p>'],
    ['use `code`\r\n\r\n## Next', '<p>use <code>code</code></p>\n<h3>Next</h3>'],
  ])('%j', (src, html) => expect(renderMarkdown(src)).toBe(html));
});

describe('menuPosition', () => {
  const win = { width: 1280, height: 800 };
  const trig = (left: number, top: number) => ({ left, top, right: left + 30, bottom: top + 30 });
  it('opens upwards near the bottom edge and stays 8 px inside the window', () => {
    const down = menuPosition(trig(100, 100), win, { width: 260, align: 'start', placement: 'bottom' });
    expect(down).toMatchObject({ up: false, left: 100, top: 136 });
    const up = menuPosition(trig(100, 700), win, { width: 260, align: 'start', placement: 'bottom' });
    expect(up.up).toBe(true);
    expect(up.maxHeight).toBe(700 - 6 - 8);
    const right = menuPosition(trig(1260, 100), win, { width: 260, align: 'start', placement: 'bottom' });
    expect(right.left).toBe(1280 - 8 - 260);
    const end = menuPosition(trig(10, 100), win, { width: 260, align: 'end', placement: 'bottom' });
    expect(end.left).toBe(8);
    const narrow = menuPosition(trig(10, 100), { width: 200, height: 800 }, { width: 260, align: 'start', placement: 'bottom' });
    expect(narrow.width).toBe(184);
  });
  it('keeps at least 160 px of height and prefers up for "top" when there is room', () => {
    const top = menuPosition(trig(100, 300), win, { width: 260, align: 'start', placement: 'top' });
    expect(top.up).toBe(true);
    const cramped = menuPosition(trig(100, 60), { width: 1280, height: 200 }, { width: 260, align: 'start', placement: 'bottom' });
    expect(cramped.maxHeight).toBe(160);
  });
});
