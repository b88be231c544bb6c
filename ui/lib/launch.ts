// What the launch control shows for one profile: pure rules over the profile, its channel status,
// the install progress and the launch in flight.
import { translate } from '../i18n/index.svelte';
import { formatBytes } from './format';
import type { ChannelStatus, InstallProgress, ProfileView } from './types';

export const FINAL_PHASES = new Set(['done', 'failed', 'cancelled']);

export const isFinished = (p: InstallProgress | null) => p === null || FINAL_PHASES.has(p.phase);

/** A profile without a Minecraft version follows the newest release of its channel. */
export function channelKey(channel: string, minecraftVersion: string | null | undefined): string {
  return minecraftVersion ? `${channel}@${minecraftVersion}` : channel;
}

export type Face = 'installing' | 'playing' | 'launch';

export interface LaunchView {
  face: Face;
  starting: boolean;
  blocked: boolean;
  subLine: string;
  own: InstallProgress | null;
}

export function launchView(
  profile: ProfileView | null,
  status: ChannelStatus | null,
  progress: InstallProgress | null,
  launching: string | null,
  runs: boolean,
): LaunchView {
  const own = profile && progress && progress.profile_id === profile.id ? progress : null;
  const installingHere = own !== null && !isFinished(own);
  const starting = !installingHere && profile !== null && launching === profile.id;
  const installed = status?.installed_version ?? null;
  const blocked = status !== null && installed === null && (status.offline || !status.latest_version);
  const face: Face = installingHere ? 'installing' : runs ? 'playing' : 'launch';
  return { face, starting, blocked, subLine: subLine(profile, status), own };
}

function subLine(p: ProfileView | null, s: ChannelStatus | null): string {
  if (!p) return '';
  const mc = p.minecraft_version ?? s?.minecraft_version ?? null;
  const base = mc ? `Qelm Client ${mc}` : 'Qelm Client';
  if (!s) return base;
  const installed = s.installed_version;
  if (s.offline) {
    return installed ? translate('launch.offline_build', { version: installed }) : translate('launch.offline_none');
  }
  const release = s.latest_version ?? installed ?? null;
  if (!release) return translate('launch.no_release');
  if (installed && s.update_available) return translate('launch.will_update', { version: release });
  if (installed && s.channel === 'beta') return `${base} · ${translate('channel.beta')}`;
  if (installed) return base;
  return translate('launch.will_install', { version: mc ?? release ?? '', size: formatBytes(s.download_size) });
}

/** Whole percent, held within 0..100; empty when nothing is known about the total. */
export function percentText(p: InstallProgress): string {
  if (!p.total_bytes) return '';
  const pct = Math.floor((p.done_bytes / p.total_bytes) * 100);
  return `${Math.min(100, Math.max(0, pct))}%`;
}

/** "done / total", and while a rate is known " · rate/s · time left": one text, so no markup trims a space. */
export function bytesLine(p: InstallProgress): string {
  const amount = `${formatBytes(p.done_bytes)} / ${formatBytes(p.total_bytes)}`;
  return p.bytes_per_sec ? `${amount} · ${formatBytes(p.bytes_per_sec)}/s · ${etaText(p)}` : amount;
}

export function etaText(p: InstallProgress): string {
  if (!p.bytes_per_sec) return '';
  const secs = Math.max(0, (p.total_bytes - p.done_bytes) / p.bytes_per_sec);
  return secs < 60
    ? translate('launch.eta_s', { n: Math.ceil(secs) })
    : translate('launch.eta_m', { n: Math.ceil(secs / 60) });
}

/** The bar has a measurable end only while bytes are counted. */
export function barValue(p: InstallProgress): number | null {
  if ((p.phase !== 'downloading' && p.phase !== 'runtime') || !p.total_bytes) return null;
  return Math.min(1, Math.max(0, p.done_bytes / p.total_bytes));
}
