// The frame's view of running games and installs; the home view and console complete it.
import { commandTable } from '../lib/commands';
import { listenEvent } from '../lib/events';
import { toasts } from './toasts.svelte';

export interface RunningGameInfo { instance_id: string; profile_id: string; profile_name: string; pid: number; started_at: number }

export class GameStore {
  running = $state<RunningGameInfo[]>([]);
  progress = $state<Record<string, unknown> | null>(null);
  consoleOpen = $state(false);
  consoleInstance = $state<string | null>(null);
  installing = $derived(this.progress !== null);

  async init(): Promise<void> {
    // All three at once, before the first await, so no queued event slips past.
    await Promise.all([
      listenEvent('install://progress', (p) => { this.progress = (p as Record<string, unknown>) ?? null; }),
      listenEvent('game://log', () => {}),
      listenEvent('game://state', () => { void this.refreshRunning(); }),
    ]);
    await this.refreshRunning();
  }

  async refreshRunning(): Promise<void> {
    const list = await commandTable.gamesRunning();
    this.running = Array.isArray(list) ? (list as unknown as RunningGameInfo[]) : [];
  }

  showConsole(instanceId?: string): void {
    if (instanceId) this.consoleInstance = instanceId;
    this.consoleOpen = true;
  }

  async launch(profileId: string): Promise<void> {
    try {
      await commandTable.gameLaunch(profileId);
    } catch (e) {
      toasts.error(e);
    }
  }

  async refreshChannel(channel: string, minecraftVersion: string | null): Promise<void> {
    await commandTable.channelInfo(channel, minecraftVersion).catch(() => {});
  }

  loadedVersions = $state<Record<string, unknown>>({});
  async loadVersions(channel: string): Promise<void> {
    const list = await commandTable.gameVersions(channel).catch(() => null);
    if (list !== null) this.loadedVersions = { ...this.loadedVersions, [channel]: list };
  }
}

export const gameStore = new GameStore();
