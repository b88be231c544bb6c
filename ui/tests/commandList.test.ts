// The page's command table against the core's: the same names, and for every command the
// core serves, the same argument keys.
import { describe, expect, inject, it } from 'vitest';
import { COMMAND_NAMES, commandTable } from '../lib/commands';
import { installFakeHost } from './fakeHost';

declare module 'vitest' {
  export interface ProvidedContext { coreCommands: string | null }
}

interface CoreCommand { name: string; runs: 'immediate' | 'task'; keys: string[]; built: boolean }

function core(): CoreCommand[] {
  const text = inject('coreCommands');
  if (text === null) throw new Error('qelm-cli is not built: run scripts/build (or set QELM_CLI to its path)');
  return text.trim().split('\n').map((line) => JSON.parse(line) as CoreCommand);
}

// Members whose arguments are records spread into the request: called with a full record.
const samples: Record<string, unknown[]> = { shopCheckout: [{ product_id: 'cape' }, { method: 'card' }] };

/** name → the keys the page sends, found by calling every member of the table. */
async function pageCommands(): Promise<Map<string, string[]>> {
  const host = installFakeHost();
  for (const name of COMMAND_NAMES) host.on(name, null);
  const out = new Map<string, string[]>();
  for (const [member, fn] of Object.entries<Function>(commandTable)) {
    await Reflect.apply(fn, undefined, samples[member] ?? ['a', 'b', 'c', 'd']);
    const call = host.calls.at(-1)!;
    out.set(call.name, Object.keys(call.args).sort());
  }
  return out;
}

describe('the command table', () => {
  it('names the same commands in the core, in the page table and in COMMAND_NAMES', async () => {
    const names = core().map((c) => c.name).sort();
    expect(new Set(names).size).toBe(names.length);
    expect([...COMMAND_NAMES].sort()).toEqual(names);
    expect([...(await pageCommands()).keys()].sort()).toEqual(names);
  });

  it('sends exactly the argument keys each built command of the core reads', async () => {
    const page = await pageCommands();
    const built = core().filter((c) => c.built);
    expect(built.length).toBeGreaterThan(0);
    for (const c of built) expect({ name: c.name, keys: page.get(c.name) }).toEqual({ name: c.name, keys: [...c.keys].sort() });
  });
});
