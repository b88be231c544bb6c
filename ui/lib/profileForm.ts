// The profile editor's rules: the input record in the order the core reads it, the environment
// text, and the grid's filter and sorts.
import type { ProfileInput, ProfileView } from './types';
import { nameCollator } from '../i18n/index.svelte';

export const PROFILE_ICONS = ['eye', 'sword', 'zap', 'crown', 'heart', 'star', 'flame', 'gem', 'map', 'package'] as const;

export const MEMORY_MESSAGE = 'Memory must be between 512 MB and 64 GB';

export function inputOf(p: ProfileView): ProfileInput {
  return {
    name: p.name, icon: p.icon, channel: p.channel, minecraft_version: p.minecraft_version ?? null,
    game_dir: p.game_dir ?? null, build_variant: p.build_variant, width: p.width, height: p.height,
    fullscreen: p.fullscreen, extra_args: p.extra_args, env: { ...p.env }, memory_mb: p.memory_mb ?? null,
    quick_join: p.quick_join ?? null, ui_mode: p.ui_mode ?? null,
  };
}

export function newProfileInput(defaultChannel: string | null | undefined, initial: Partial<ProfileInput> = {}): ProfileInput {
  return {
    name: '', icon: 'eye', channel: defaultChannel || 'stable', minecraft_version: null, game_dir: null,
    build_variant: 'vanilla', width: 1280, height: 720, fullscreen: false, extra_args: '', env: {},
    memory_mb: null, quick_join: null, ui_mode: null, ...initial,
  };
}

/** Lays `changes` over `base` without disturbing the key order the core expects. */
export function overlay(base: ProfileInput, changes: Partial<ProfileInput>): ProfileInput {
  return { ...base, ...changes };
}

export const envText = (env: Record<string, string>) => Object.entries(env).map(([k, v]) => `${k}=${v}`).join('\n');

/** The variables of the text, or null when a line has no name before its "=". */
export function parseEnv(text: string): Record<string, string> | null {
  const env: Record<string, string> = {};
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line === '' || line.startsWith('#')) continue;
    const at = line.indexOf('=');
    if (at < 1) return null;
    env[line.slice(0, at).trim()] = line.slice(at + 1);
  }
  return env;
}

export interface EditorForm {
  name: string; icon: string; channel: string; minecraft_version: string; game_dir: string; build_variant: string;
  width: string; height: string; fullscreen: boolean; extra_args: string; env: string; memory: string;
  quick_join: string; ui_mode: string;
}

export function formOf(input: ProfileInput): EditorForm {
  return {
    name: input.name, icon: input.icon, channel: input.channel, minecraft_version: input.minecraft_version ?? '',
    game_dir: input.game_dir ?? '', build_variant: input.build_variant, width: String(input.width),
    height: String(input.height), fullscreen: input.fullscreen, extra_args: input.extra_args, env: envText(input.env),
    memory: input.memory_mb === null ? '' : String(input.memory_mb), quick_join: input.quick_join ?? '',
    ui_mode: input.ui_mode ?? '',
  };
}

export type BuildResult = { input: ProfileInput } | { error: 'env' | 'memory' };

const orNull = (s: string) => (s.trim() === '' ? null : s.trim());
const sizeOr = (s: string, fallback: number) => { const n = Number(s.trim()); return !Number.isFinite(n) || n === 0 || s.trim() === '' ? fallback : n; };

export function buildInput(f: EditorForm): BuildResult {
  const env = parseEnv(f.env);
  if (env === null) return { error: 'env' };
  const mem = f.memory.trim();
  // A text that is no whole number would reach the core as null, which means "Automatic".
  if (mem !== '' && !/^\d+$/.test(mem)) return { error: 'memory' };
  return {
    input: {
      name: f.name.trim(), icon: f.icon, channel: f.channel, minecraft_version: f.minecraft_version || null,
      game_dir: orNull(f.game_dir), build_variant: f.build_variant, width: sizeOr(f.width, 1280),
      height: sizeOr(f.height, 720), fullscreen: f.fullscreen, extra_args: f.extra_args, env,
      memory_mb: mem === '' ? null : Number(mem), quick_join: orNull(f.quick_join), ui_mode: f.ui_mode || null,
    },
  };
}

export type ProfileSort = 'recent' | 'name';

export function filterProfiles(list: ProfileView[], search: string): ProfileView[] {
  const q = search.trim().toLowerCase();
  if (!q) return list;
  return list.filter((p) => p.name.toLowerCase().includes(q) || (p.minecraft_version ?? '').includes(q));
}

/** By name in the language `lang`'s order; Array.prototype.sort is stable, so equal keys keep the store's order. */
export function sortProfiles(list: ProfileView[], sort: ProfileSort, lang: string): ProfileView[] {
  const out = [...list];
  if (sort === 'name') out.sort((a, b) => nameCollator(lang).compare(a.name, b.name));
  else out.sort((a, b) => (b.last_played ?? 0) - (a.last_played ?? 0));
  return out;
}
