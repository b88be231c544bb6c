import { describe, expect, it, vi } from 'vitest';
import { realHost, setHost, outsideHost, dispatchEvent } from '../lib/bridge';
import { AppError } from '../lib/errors';
import { invokeCommand, commandTable } from '../lib/commands';
import { listenEvent, onFileDrop, FILE_DROP_EVENT } from '../lib/events';
import { isWindowMaximized, minimizeWindow } from '../lib/window';
import { installFakeHost } from './fakeHost';

function answer(status: number, body: string, type = 'application/json') {
  return new Response(body, { status, headers: { 'Content-Type': type } });
}

describe('transport over ipc://', () => {
  it('posts the command with the launch key and maps every kind of answer', async () => {
    const fetchMock = vi.fn();
    vi.stubGlobal('fetch', fetchMock);
    setHost(realHost('k'.repeat(64)));

    fetchMock.mockResolvedValueOnce(answer(200, '{"version":"0.1.19"}'));
    expect(await invokeCommand('app_info')).toEqual({ version: '0.1.19' });
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe('ipc://localhost/app_info');
    expect(init.method).toBe('POST');
    expect(init.headers['X-Qelm-Key']).toBe('k'.repeat(64));
    expect(init.body).toBe('{}');

    fetchMock.mockResolvedValueOnce(answer(200, 'null'));
    expect(await commandTable.openUrl('https://x.example')).toBeNull();
    expect(JSON.parse(fetchMock.mock.calls[1][1].body)).toEqual({ url: 'https://x.example' });

    const cases: [Response, Partial<AppError>][] = [
      [answer(400, '{"kind":"api","message":"Name taken","status":409,"code":"name_taken"}'),
        { kind: 'api', message: 'Name taken', status: 409, code: 'name_taken' }],
      [answer(400, '{"kind":"rate_limited","message":"Slow down","retry_after":30}'), { kind: 'rate_limited', retry_after: 30 }],
      [answer(400, 'Command nope not found', 'text/plain'), { kind: 'internal', message: 'Command nope not found' }],
      [answer(403, 'forbidden', 'text/plain'), { kind: 'internal' }],
    ];
    for (const [res, want] of cases) {
      fetchMock.mockResolvedValueOnce(res);
      const err = await invokeCommand('me_get').catch((e) => e);
      expect(err).toBeInstanceOf(AppError);
      expect(err).toMatchObject(want);
    }

    fetchMock.mockRejectedValueOnce(new TypeError('Load failed'));
    await expect(invokeCommand('me_get')).rejects.toMatchObject({ kind: 'internal', message: 'Load failed' });
    vi.unstubAllGlobals();
  });

  it('sends window operations and the ready call to their own endpoints', async () => {
    const fetchMock = vi.fn().mockImplementation(() => Promise.resolve(answer(200, '{"maximized":true}')));
    vi.stubGlobal('fetch', fetchMock);
    const host = realHost('key');
    setHost(host);
    expect(await isWindowMaximized()).toBe(true);
    await minimizeWindow();
    host.ready();
    host.ready();
    const sent = fetchMock.mock.calls.map(([u, i]) => [u, JSON.parse(i.body)]);
    expect(sent).toEqual([
      ['ipc://localhost/__window', { op: 'state' }],
      ['ipc://localhost/__window', { op: 'minimize' }],
      ['ipc://localhost/__ready', {}],
    ]);
    vi.unstubAllGlobals();
  });
});

describe('outside the launcher', () => {
  it('fails every command the same way and keeps subscriptions and window operations inert', async () => {
    setHost(outsideHost);
    for (const call of [() => commandTable.appInfo(), () => commandTable.authLogin('a', 'b')]) {
      await expect(call()).rejects.toMatchObject({ kind: 'internal', message: 'Not running inside the Qelm launcher' });
    }
    const handler = vi.fn();
    const off = await listenEvent('app://navigate', handler);
    dispatchEvent('app://navigate', 'friends');
    expect(handler).not.toHaveBeenCalled();
    off();
    expect(await isWindowMaximized()).toBe(false);
  });
});

describe('events', () => {
  it('delivers payloads through window.__qelmDispatch until unsubscribed', async () => {
    installFakeHost();
    const seen: unknown[] = [];
    const off = await listenEvent('mods://changed', (p) => seen.push(p));
    window.__qelmDispatch!('mods://changed', 'p1');
    window.__qelmDispatch!('auth://signed-out', null);
    off();
    window.__qelmDispatch!('mods://changed', 'p2');
    expect(seen).toEqual(['p1']);
  });

  it('maps drag notifications to (paths, dragging)', async () => {
    const host = installFakeHost();
    const got: [string[], boolean][] = [];
    await onFileDrop((paths, dragging) => got.push([paths, dragging]));
    // The shell's two sequences: one "enter" per visit, then either the drop or a leave.
    host.emit(FILE_DROP_EVENT, { type: 'enter', paths: [] });
    host.emit(FILE_DROP_EVENT, { type: 'drop', paths: ['/a.qelmm', '/b.txt'] });
    host.emit(FILE_DROP_EVENT, { type: 'enter', paths: [] });
    host.emit(FILE_DROP_EVENT, { type: 'leave', paths: [] });
    expect(got).toEqual([[[], true], [['/a.qelmm', '/b.txt'], false], [[], true], [[], false]]);
  });
});

describe('AppError.from', () => {
  it.each([
    ['plain text', 'boom', { kind: 'internal', message: 'boom' }],
    ['platform error', new Error('bad'), { kind: 'internal', message: 'bad' }],
    ['core record', { kind: 'api', message: 'm', status: 409, code: 'c' }, { kind: 'api', message: 'm', status: 409, code: 'c' }],
  ])('%s', (_n, value, want) => {
    const e = AppError.from(value);
    expect(e).toBeInstanceOf(AppError);
    expect(e.name).toBe('AppError');
    expect(e).toMatchObject(want);
  });

  it('keeps an AppError as it is', () => {
    const e = new AppError({ kind: 'io', message: 'x' });
    expect(AppError.from(e)).toBe(e);
  });
});
