// Channel status, published versions, install progress, the launch in flight, running games and
// their logs. Payloads are kept as they arrive (raw state), so the clearing timer can compare identity.
import { commandTable } from '../lib/commands';
import { AppError } from '../lib/errors';
import { listenEvent } from '../lib/events';
import { channelKey, isFinished } from '../lib/launch';
import { inputOf, overlay } from '../lib/profileForm';
import type {
  ChannelStatus, GameStateEvent, InstallProgress, LogLine, ProfileView, RunningGameInfo, VersionEntry,
} from '../lib/types';
import { translate } from '../i18n/index.svelte';
import CrashDialog from '../views/home/CrashDialog.svelte';
import { router } from './app.svelte';
import { mcAccountsStore } from './mcAccounts.svelte';
import { modals } from './modals.svelte';
import { profilesStore } from './profiles.svelte';
import { settingsStore } from './settings.svelte';
import { toasts } from './toasts.svelte';

export const LOG_KEEP = 3000;
export const PROGRESS_CLEAR_MS = 600;

/** The newest `LOG_KEEP` lines of the old ones followed by the new ones. */
export function appendLines(old: LogLine[], lines: LogLine[]): LogLine[] {
  const all = old.length === 0 ? lines : old.concat(lines);
  return all.length > LOG_KEEP ? all.slice(all.length - LOG_KEEP) : all;
}

export class GameStore {
  channels = $state.raw<Record<string, ChannelStatus>>({});
  versions = $state.raw<Record<string, VersionEntry[]>>({});
  progress = $state.raw<InstallProgress | null>(null);
  launching = $state<string | null>(null);
  running = $state.raw<RunningGameInfo[]>([]);
  logs = $state.raw<Record<string, LogLine[]>>({});
  consoleInstance = $state<string | null>(null);
  consoleOpen = $state(false);
  // Counts the player's asks for the console, so the drawer knows which control it was opened from.
  consoleAsked = $state(0);
  // Games whose end the page was told of; the running-list requests asked and the newest shown.
  #ended = new Set<string>();
  #runningAsked = 0;
  #runningShown = 0;
  installing = $derived(!isFinished(this.progress));

  async init(): Promise<void> {
    // All three before the first await, so no queued event slips past.
    await Promise.all([
      listenEvent('install://progress', (p) => this.onProgress(p as InstallProgress)),
      listenEvent('game://log', (p) => this.onLog(p as { instance_id: string; lines: LogLine[] })),
      listenEvent('game://state', (p) => this.onState(p as GameStateEvent)),
    ]);
    await this.refreshRunning();
  }

  onProgress(p: InstallProgress): void {
    this.progress = p;
    if (!isFinished(p)) return;
    // An install that a launch started changes what the versions list shows as installed.
    const channel = profilesStore.byId(p.profile_id)?.channel;
    if (p.phase === 'done' && channel && channel in this.versions) void this.loadVersions(channel);
    setTimeout(() => { if (this.progress === p) this.progress = null; }, PROGRESS_CLEAR_MS);
  }

  onLog(p: { instance_id: string; lines: LogLine[] }): void {
    if (!p || !Array.isArray(p.lines)) return;
    this.logs = { ...this.logs, [p.instance_id]: appendLines(this.logs[p.instance_id] ?? [], p.lines) };
  }

  onState(ev: GameStateEvent): void {
    if (ev.state === 'running') {
      void this.refreshRunning();
      this.consoleInstance = ev.instance_id;
      if (settingsStore.value?.open_console_on_launch) this.consoleOpen = true;
      void profilesStore.load().catch(() => {});
      return;
    }
    this.#ended.add(ev.instance_id);
    this.running = this.running.filter((r) => r.instance_id !== ev.instance_id);
    if (ev.state === 'crashed') {
      void modals.open(CrashDialog, {
        event: ev,
        profileName: profilesStore.byId(ev.profile_id)?.name ?? '',
        openConsole: () => this.showConsole(ev.instance_id),
      });
    }
  }

  async refreshRunning(): Promise<void> {
    const asked = ++this.#runningAsked;
    const list = await commandTable.gamesRunning().catch(() => null);
    if (!Array.isArray(list) || asked < this.#runningShown) return;
    this.#runningShown = asked;
    // The core lists a game until just after its end was announced: an ended one stays gone.
    this.running = list.filter((r) => !this.#ended.has(r.instance_id));
  }

  isRunning(profileId: string): RunningGameInfo | null {
    return this.running.find((r) => r.profile_id === profileId) ?? null;
  }

  /** Whether a start of this profile would be refused: one start at a time, and none of a running game.
   *  Every control that starts a profile is disabled while this holds. */
  busyFor(profileId: string | null | undefined): boolean {
    return this.launching !== null || (!!profileId && this.isRunning(profileId) !== null);
  }

  infoFor(profile: ProfileView | null): ChannelStatus | null {
    return profile ? this.channels[channelKey(profile.channel, profile.minecraft_version)] ?? null : null;
  }

  async refreshChannel(channel: string, minecraftVersion: string | null): Promise<void> {
    try {
      const status = await commandTable.channelInfo(channel, minecraftVersion);
      this.channels = { ...this.channels, [channelKey(channel, minecraftVersion)]: status };
    } catch { /* the page keeps what it had */ }
  }

  async refreshProfile(profile: ProfileView | null): Promise<void> {
    if (profile) await this.refreshChannel(profile.channel, profile.minecraft_version ?? null);
  }

  async loadVersions(channel: string): Promise<void> {
    try {
      const list = await commandTable.gameVersions(channel);
      if (Array.isArray(list)) this.versions = { ...this.versions, [channel]: list };
    } catch { /* kept as it was */ }
  }

  /** Answers whether the core started the game; every refusal is shown here. `prepare` (selecting
   *  the profile) runs first, already inside the start. */
  launch(profileId: string, prepare?: () => Promise<unknown>): Promise<boolean> {
    return this.#start(profileId, async () => {
      await prepare?.();
      return this.#launch(profileId);
    });
  }

  // One start at a time, from the press until the page knows the game's state: `launching` is held
  // across the command's answer until the running list has the game, or the start failed.
  async #start(profileId: string, run: () => Promise<boolean>): Promise<boolean> {
    if (this.busyFor(profileId)) return false;
    this.launching = profileId;
    try {
      return await run();
    } finally {
      this.launching = null;
    }
  }

  async #launch(profileId: string): Promise<boolean> {
    if (mcAccountsStore.msAvailable && mcAccountsStore.selected === null) {
      mcAccountsStore.requireSignIn();
      return false;
    }
    try {
      await commandTable.gameLaunch(profileId);
    } catch (e) {
      this.#launchFailed(AppError.from(e));
      return false;
    }
    // The answer can come before the page has the game in its list; until then the start holds.
    await this.refreshRunning();
    void this.refreshProfile(profilesStore.byId(profileId));
    return true;
  }

  #launchFailed(err: AppError): void {
    const addAction = (key: string) => ({ label: translate(key), run: () => void mcAccountsStore.add() });
    if (err.kind === 'no_minecraft_account' && mcAccountsStore.msAvailable) {
      mcAccountsStore.requireSignIn();
    } else if (err.kind === 'no_minecraft_account') {
      toasts.push({ kind: 'warning', title: translate('launch.need_account'), body: translate('launch.need_account_body'), action: addAction('accounts.add') });
    } else if (err.kind === 'reauth_required') {
      toasts.push({ kind: 'warning', title: err.message, action: addAction('accounts.sign_in_again') });
    } else if (err.kind === 'not_configured') {
      toasts.error(err, translate('launch.not_configured'));
    } else {
      toasts.error(err, translate('launch.failed'));
    }
  }

  /** Launches the selected profile into a server, then puts back only its own earlier quick_join;
   *  answers whether the game started. The whole join is one start, so a second press cannot take
   *  the address set here for the profile's own. */
  quickJoin(address: string): Promise<boolean> {
    const profile = profilesStore.selected;
    if (!profile) return Promise.resolve(false);
    const earlier = profile.quick_join ?? null;
    return this.#start(profile.id, async () => {
      try {
        await profilesStore.update(profile.id, overlay(inputOf(profile), { quick_join: address }));
        return await this.#launch(profile.id);
      } catch (e) {
        toasts.error(e);
        return false;
      } finally {
        // The record as it stands now, so an edit made during the launch is kept.
        const now = profilesStore.byId(profile.id) ?? profile;
        await profilesStore.update(profile.id, overlay(inputOf(now), { quick_join: earlier })).catch((e) => toasts.error(e));
      }
    });
  }

  async install(profileId: string, verify: boolean): Promise<void> {
    try {
      const done = await commandTable.gameInstall(profileId, verify);
      toasts.success(verify ? translate('install.verified') : translate('install.installed', { version: done.version }));
      await this.refreshProfile(profilesStore.byId(profileId));
      await this.loadVersions(done.channel);
    } catch (e) {
      toasts.error(e, translate('install.failed'));
    }
  }

  async cancelInstall(): Promise<void> { await commandTable.gameCancelInstall().catch(() => {}); }

  async kill(instanceId: string): Promise<void> {
    await commandTable.gameKill(instanceId).catch((e) => toasts.error(e));
  }

  showConsole(instanceId?: string): void {
    if (instanceId) this.consoleInstance = instanceId;
    this.consoleOpen = true;
    this.consoleAsked++;
  }

  async loadLog(instanceId: string): Promise<void> {
    if (this.logs[instanceId]) return;
    const lines = await commandTable.gameLog(instanceId).catch(() => null);
    // Lines that came by event meanwhile are newer than this answer; keep them.
    if (!Array.isArray(lines) || this.logs[instanceId]) return;
    this.logs = { ...this.logs, [instanceId]: appendLines([], lines) };
  }

  goToAccounts(): void { router.go('settings', 'minecraft'); }
}

export const gameStore = new GameStore();
