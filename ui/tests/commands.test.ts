import { describe, expect, it } from 'vitest';
import { COMMAND_NAMES, commandTable, invokeCommand } from '../lib/commands';
import type { LauncherSettings } from '../lib/types';
import { installFakeHost } from './fakeHost';

const camel = (name: string) => (name === 'api_health' ? 'health' : name.replace(/_([a-z0-9])/g, (_m, c: string) => c.toUpperCase()));

describe('commandTable', () => {
  it('has one member per command and nothing else, each invoking its own name', async () => {
    expect(new Set(COMMAND_NAMES).size).toBe(86);
    expect(Object.keys(commandTable).sort()).toEqual(COMMAND_NAMES.map(camel).sort());
    const host = installFakeHost();
    for (const name of COMMAND_NAMES) host.on(name, null);
    const members: Record<string, Function> = commandTable;
    for (const name of COMMAND_NAMES) {
      await Reflect.apply(members[camel(name)], undefined, ['a', 'b', 'c', 'd']);
      expect(host.calls.at(-1)!.name).toBe(name);
    }
  });

  it('sends snake_case keys with the stated defaults', async () => {
    const host = installFakeHost();
    for (const name of COMMAND_NAMES) host.on(name, null);
    await commandTable.authLogin('e@x', 'pw', null);
    expect(host.argsOf('auth_login')).toEqual({ email: 'e@x', password: 'pw', two_factor_code: null, restore: false });
    await commandTable.accountDelete('pw');
    expect(host.argsOf('account_delete')).toEqual({ password: 'pw', two_factor_code: null });
    await commandTable.channelInfo('stable');
    expect(host.argsOf('channel_info')).toEqual({ channel: 'stable', minecraft_version: null });
    await commandTable.shopCheckout({ product_id: 'cape' }, { method: 'card' });
    expect(host.argsOf('shop_checkout')).toEqual({ product_id: 'cape', subscription: null, method: 'card' });
    await commandTable.meUpdate('Steve');
    expect(host.argsOf('me_update')).toEqual({ display_name: 'Steve' });
    await commandTable.avatarUpload('QUJD');
    expect(host.argsOf('avatar_upload')).toEqual({ data_base64: 'QUJD' });
    await commandTable.syncPut('k', 'd', 3);
    expect(host.argsOf('sync_put')).toEqual({ key: 'k', data: 'd', base_revision: 3 });
    await commandTable.profileDelete('p', true);
    expect(host.argsOf('profile_delete')).toEqual({ id: 'p', delete_files: true });
    // Every argument object survives JSON: no member may be undefined.
    for (const c of host.calls) expect(JSON.parse(JSON.stringify(c.args))).toEqual(c.args);
  });

  it('lets no call with another command\'s arguments or answer type pass the type check', () => {
    // Never run: svelte-check fails when a line marked here type-checks.
    const misuse = async () => {
      // @ts-expect-error a key the command does not read
      await invokeCommand('me_update', { name: 'Steve' });
      // @ts-expect-error a required argument left out
      await invokeCommand('profile_select');
      // @ts-expect-error a name the core does not serve
      await invokeCommand('profile_rename', { id: 'p' });
      // @ts-expect-error an answer read as another command's
      const settings: LauncherSettings = await commandTable.meGet();
      return settings;
    };
    expect(misuse).toBeTypeOf('function');
  });

  it('turns a plain-text refusal of the core into an internal error', async () => {
    installFakeHost();
    await expect(commandTable.meGet()).rejects.toMatchObject({ kind: 'internal', message: 'Command me_get not found' });
  });
});
