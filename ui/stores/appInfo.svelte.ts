import { commandTable } from '../lib/commands';
import type { AppInfo } from '../lib/types';

export class AppInfoStore {
  info = $state<AppInfo | null>(null);
  online = $state(true);
  /** The system's packages update this launcher (a package install): it offers no update of its own. */
  updatesBySystem = $derived(this.info?.updates_by_system === true);

  async load(answer: Promise<AppInfo> = commandTable.appInfo()): Promise<void> { this.info = await answer; }
  async setMock(enabled: boolean): Promise<void> { this.info = await commandTable.setMockMode(enabled); }
  markOffline(): void { this.online = false; }
  markOnline(): void { this.online = true; }

  async probe(): Promise<boolean> {
    try {
      await commandTable.health();
      this.online = true;
    } catch {
      this.online = false;
    }
    return this.online;
  }
}

export const appInfoStore = new AppInfoStore();
