// One method per core command. Stores and views reach the core only through this table.
import { currentHost } from './bridge';
import { AppError } from './errors';
import type {
  AppInfo, LauncherSettings, Me, RestoreAnswer, RegisterRequest, LegalDoc, Json, DataDirInfo, ConsentsView, DeletionScheduled,
} from './types';

export const COMMAND_NAMES = [
  'app_info', 'set_mock_mode', 'settings_get', 'settings_set', 'open_url', 'open_path', 'open_logs_folder',
  'restart_launcher', 'update_check', 'update_install', 'data_dir_info', 'data_dir_validate', 'data_dir_move',
  'api_health',
  'auth_restore', 'auth_login', 'auth_register', 'auth_logout', 'auth_verify_email', 'auth_resend_verification',
  'auth_password_forgot', 'auth_password_reset', 'auth_2fa_enable', 'auth_2fa_verify', 'auth_2fa_disable',
  'auth_sessions', 'auth_session_revoke', 'me_get', 'me_update', 'avatar_upload', 'avatar_remove', 'consents_get',
  'consents_set', 'legal_get', 'data_export', 'account_delete', 'sync_get', 'sync_put',
  'mc_accounts', 'mc_add_account', 'mc_cancel_sign_in', 'mc_remove_account', 'mc_select_account', 'mc_link', 'mc_unlink',
  'profiles_list', 'profile_create', 'profile_update', 'profile_duplicate', 'profile_delete', 'profile_select',
  'profile_open_folder',
  'channel_info', 'game_versions', 'game_install', 'game_cancel_install', 'game_launch', 'game_kill', 'games_running',
  'game_log', 'crash_report_read',
  'mods_search', 'mod_detail', 'mod_versions', 'mods_installed', 'mod_install', 'mod_remove', 'mods_updates',
  'mod_update', 'mod_import',
  'friends_get', 'friend_request', 'friend_cancel', 'friend_answer', 'friend_remove', 'friend_block', 'presence_set',
  'cosmetics_catalog', 'cosmetics_mine', 'cosmetics_equip',
  'shop_catalog', 'shop_payment_methods', 'shop_checkout', 'me_entitlements', 'news_get', 'ads_config',
] as const;

export type CommandName = (typeof COMMAND_NAMES)[number];

/** Invokes one core command; every failure arrives as an AppError. */
export async function invokeCommand<T = unknown>(name: CommandName, args?: Record<string, unknown>): Promise<T> {
  try {
    return (await currentHost().invoke(name, args)) as T;
  } catch (e) {
    throw AppError.from(e);
  }
}

const call = <T = Json>(name: CommandName, args?: Record<string, unknown>) => invokeCommand<T>(name, args);

export const commandTable = {
  // settings, data folder and launcher maintenance
  appInfo: () => call<AppInfo>('app_info'),
  setMockMode: (enabled: boolean) => call<AppInfo>('set_mock_mode', { enabled }),
  settingsGet: () => call<LauncherSettings>('settings_get'),
  settingsSet: (settings: LauncherSettings) => call<LauncherSettings>('settings_set', { settings }),
  openUrl: (url: string) => call<null>('open_url', { url }),
  openPath: (path: string) => call<null>('open_path', { path }),
  openLogsFolder: () => call<null>('open_logs_folder'),
  restartLauncher: () => call<null>('restart_launcher'),
  updateCheck: () => call('update_check'),
  updateInstall: () => call<null>('update_install'),
  dataDirInfo: () => call<DataDirInfo>('data_dir_info'),
  dataDirValidate: (path: string) => call<DataDirInfo>('data_dir_validate', { path }),
  dataDirMove: (path: string) => call<null>('data_dir_move', { path }),
  // service health
  health: () => call('api_health'),
  // service account and sessions
  authRestore: () => call<RestoreAnswer>('auth_restore'),
  authLogin: (email: string, password: string, code: string | null = null, restore = false) =>
    call<Me>('auth_login', { email, password, two_factor_code: code ?? null, restore }),
  authRegister: (request: RegisterRequest) => call<{ status: string }>('auth_register', { request }),
  authLogout: () => call<null>('auth_logout'),
  authVerifyEmail: (token: string) => call<null>('auth_verify_email', { token }),
  authResendVerification: (email: string) => call<null>('auth_resend_verification', { email }),
  authPasswordForgot: (email: string) => call<null>('auth_password_forgot', { email }),
  authPasswordReset: (token: string, password: string) => call<null>('auth_password_reset', { token, password }),
  auth2faEnable: (password: string) => call('auth_2fa_enable', { password }),
  auth2faVerify: (code: string) => call('auth_2fa_verify', { code }),
  auth2faDisable: (password: string, code: string) => call<null>('auth_2fa_disable', { password, code }),
  authSessions: () => call('auth_sessions'),
  authSessionRevoke: (id: string) => call<null>('auth_session_revoke', { id }),
  meGet: () => call<Me>('me_get'),
  meUpdate: (name: string) => call<Me>('me_update', { display_name: name }),
  avatarUpload: (data: string) => call<Me>('avatar_upload', { data_base64: data }),
  avatarRemove: () => call<Me>('avatar_remove'),
  consentsGet: () => call<ConsentsView>('consents_get'),
  consentsSet: (update: Json) => call<ConsentsView>('consents_set', { update }),
  legalGet: (kind: string) => call<LegalDoc>('legal_get', { kind }),
  dataExport: () => call<string>('data_export'),
  accountDelete: (password: string, code: string | null = null) =>
    call<DeletionScheduled>('account_delete', { password, two_factor_code: code ?? null }),
  syncGet: (key: string) => call('sync_get', { key }),
  syncPut: (key: string, data: string, baseRevision: number) =>
    call('sync_put', { key, data, base_revision: baseRevision }),
  // Minecraft accounts
  mcAccounts: () => call('mc_accounts'),
  mcAddAccount: () => call('mc_add_account'),
  mcCancelSignIn: () => call<null>('mc_cancel_sign_in'),
  mcRemoveAccount: (uuid: string) => call<LauncherSettings>('mc_remove_account', { uuid }),
  mcSelectAccount: (uuid: string) => call<LauncherSettings>('mc_select_account', { uuid }),
  mcLink: (uuid: string) => call<Me>('mc_link', { uuid }),
  mcUnlink: (uuid: string) => call<Me>('mc_unlink', { uuid }),
  // game profiles
  profilesList: () => call('profiles_list'),
  profileCreate: (input: Json) => call('profile_create', { input }),
  profileUpdate: (id: string, input: Json) => call('profile_update', { id, input }),
  profileDuplicate: (id: string) => call('profile_duplicate', { id }),
  profileDelete: (id: string, deleteFiles: boolean) =>
    call<LauncherSettings>('profile_delete', { id, delete_files: deleteFiles }),
  profileSelect: (id: string) => call<LauncherSettings>('profile_select', { id }),
  profileOpenFolder: (id: string) => call<null>('profile_open_folder', { id }),
  // game versions, installation and launch
  channelInfo: (channel: string, minecraftVersion: string | null = null) =>
    call('channel_info', { channel, minecraft_version: minecraftVersion ?? null }),
  gameVersions: (channel: string) => call('game_versions', { channel }),
  gameInstall: (profileId: string, verify: boolean) => call('game_install', { profile_id: profileId, verify }),
  gameCancelInstall: () => call<null>('game_cancel_install'),
  gameLaunch: (profileId: string) => call<string>('game_launch', { profile_id: profileId }),
  gameKill: (instanceId: string) => call<null>('game_kill', { instance_id: instanceId }),
  gamesRunning: () => call('games_running'),
  gameLog: (instanceId: string) => call('game_log', { instance_id: instanceId }),
  crashReportRead: (path: string) => call<string>('crash_report_read', { path }),
  // mods
  modsSearch: (query: Json) => call('mods_search', { query }),
  modDetail: (slug: string) => call('mod_detail', { slug }),
  modVersions: (slug: string) => call('mod_versions', { slug }),
  modsInstalled: (profileId: string) => call('mods_installed', { profile_id: profileId }),
  modInstall: (profileId: string, slug: string, version: string | null) =>
    call('mod_install', { profile_id: profileId, slug, version: version ?? null }),
  modRemove: (profileId: string, id: string, force: boolean) =>
    call('mod_remove', { profile_id: profileId, id, force }),
  modsUpdates: (profileId: string) => call('mods_updates', { profile_id: profileId }),
  modUpdate: (profileId: string, slug: string) => call('mod_update', { profile_id: profileId, slug }),
  modImport: (profileId: string, path: string) => call('mod_import', { profile_id: profileId, path }),
  // friends and presence
  friendsGet: () => call('friends_get'),
  friendRequest: (name: string) => call('friend_request', { name }),
  friendCancel: (id: string) => call<null>('friend_cancel', { id }),
  friendAnswer: (id: string, accept: boolean) => call<null>('friend_answer', { id, accept }),
  friendRemove: (userId: string) => call<null>('friend_remove', { user_id: userId }),
  friendBlock: (userId: string, block: boolean) => call<null>('friend_block', { user_id: userId, block }),
  presenceSet: (status: string) => call<null>('presence_set', { status }),
  // cosmetics
  cosmeticsCatalog: () => call('cosmetics_catalog'),
  cosmeticsMine: () => call('cosmetics_mine'),
  cosmeticsEquip: (equipped: Json) => call('cosmetics_equip', { equipped }),
  // store, entitlements, news and advertising
  shopCatalog: () => call('shop_catalog'),
  shopPaymentMethods: () => call('shop_payment_methods'),
  shopCheckout: (choice: { product_id?: string | null; subscription?: string | null }, method: { method: string }) =>
    call('shop_checkout', { product_id: null, subscription: null, ...choice, ...method }),
  meEntitlements: () => call('me_entitlements'),
  newsGet: () => call('news_get'),
  adsConfig: () => call('ads_config'),
};

export type CommandTable = typeof commandTable;
