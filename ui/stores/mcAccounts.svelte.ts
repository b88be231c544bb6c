// The player's Minecraft accounts and whether the Microsoft gate is due.
import { commandTable } from '../lib/commands';
import { listenEvent } from '../lib/events';

export class McAccountsStore {
  accounts = $state<unknown[]>([]);
  gateNeeded = $state(false);
  async init(): Promise<void> {
    await listenEvent('ms://status', () => {});
    const list = await commandTable.mcAccounts();
    this.accounts = Array.isArray(list) ? list : [];
  }
}

export const mcAccountsStore = new McAccountsStore();
