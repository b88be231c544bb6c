// Records as the core answers them, with the fields a test changes laid over.
import type { LauncherSettings, Me, ProfileView } from '../lib/types';

export const settings = (over: Partial<LauncherSettings> = {}): LauncherSettings => ({
  language: 'en', on_launch: 'keep_open', default_channel: 'stable', concurrent_downloads: 8, reduce_motion: 'off',
  ui_scale: 100, friends_sidebar_open: true, share_server_address: false, open_console_on_launch: false,
  consent_prompt_answered: false, selected_profile: null, selected_account: null, mock_mode: false, auto_update: true,
  read_news: [], ui_mode: 'qelm', start_with_windows: true, run_in_background: true, autostart_applied: false, ...over,
});

export const profile = (over: Partial<ProfileView> = {}): ProfileView => ({
  id: 'p1', name: 'Survival', icon: 'eye', channel: 'stable', minecraft_version: null, game_dir: null,
  build_variant: 'vanilla', width: 1280, height: 720, fullscreen: false, extra_args: '', env: {}, memory_mb: null,
  quick_join: null, ui_mode: null, created_at: 1, last_played: null, resolved_game_dir: '/g', mod_count: 0, ...over,
});


export const me = (over: Partial<Me> = {}): Me => ({
  id: 'u1', email: 'alex@example.com', display_name: 'Alex', email_verified: true, two_factor_enabled: false,
  over_16: true, minecraft: [], early_supporter: false, created_at: '2026-01-05T10:00:00Z', avatar_url: null, ...over,
});
