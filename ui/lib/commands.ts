// The core's commands: what each takes and answers, and one method per command. Stores and views
// reach the core only through this table.
import { currentHost } from './bridge';
import { AppError } from './errors';
import type {
  AdsConfig, AppInfo, ChannelStatus, ConsentsView, ConsentUpdate, Cosmetic, DataDirInfo, DeletionScheduled, Entitlements,
  FriendsAnswer, FriendRequestSent, GameInstalled, Health, InstalledMod, InstallOutcome, Json, LauncherSettings, LegalDoc,
  LogLine, McAccount, Me, ModDetail, ModQuery, ModsPage, ModUpdate, ModVersion, MyCosmetics, NewsAnswer, PaymentMethod,
  ProfileInput, ProfileView, RegisterRequest, RestoreAnswer, RunningGameInfo, SessionInfo, ShopCatalog, SyncRevision,
  TwoFactorEnabled, TwoFactorSetup, UpdateInfo, VersionEntry,
} from './types';

/** What one command takes (its JSON keys) and answers; carries no value at run time. */
interface Command<Args, Answer> { readonly args?: Args; readonly answer?: Answer }

type Args = Record<string, unknown>;
type NoArgs = Record<never, never>;
const command = <A extends Args = NoArgs, Answer = null>(): Command<A, Answer> => ({});

// Every command of the core with its argument and answer types: the one place they are written.
const COMMANDS = {
  // settings, data folder and launcher maintenance
  app_info: command<NoArgs, AppInfo>(),
  set_mock_mode: command<{ enabled: boolean }, AppInfo>(),
  settings_get: command<NoArgs, LauncherSettings>(),
  settings_set: command<{ settings: LauncherSettings }, LauncherSettings>(),
  open_url: command<{ url: string }>(),
  open_path: command<{ path: string }>(),
  open_logs_folder: command(),
  restart_launcher: command(),
  update_check: command<NoArgs, UpdateInfo | null>(),
  update_install: command(),
  data_dir_info: command<NoArgs, DataDirInfo>(),
  data_dir_validate: command<{ path: string }, DataDirInfo>(),
  data_dir_move: command<{ path: string }>(),
  // service health
  api_health: command<NoArgs, Health>(),
  // service account and sessions
  auth_restore: command<NoArgs, RestoreAnswer>(),
  auth_login: command<{ email: string; password: string; two_factor_code: string | null; restore: boolean }, Me>(),
  auth_register: command<{ request: RegisterRequest }, { status: string }>(),
  auth_logout: command(),
  auth_verify_email: command<{ token: string }>(),
  auth_resend_verification: command<{ email: string }>(),
  auth_password_forgot: command<{ email: string }>(),
  auth_password_reset: command<{ token: string; password: string }>(),
  auth_2fa_enable: command<{ password: string }, TwoFactorSetup>(),
  auth_2fa_verify: command<{ code: string }, TwoFactorEnabled>(),
  auth_2fa_disable: command<{ password: string; code: string }>(),
  auth_sessions: command<NoArgs, SessionInfo[]>(),
  auth_session_revoke: command<{ id: string }>(),
  me_get: command<NoArgs, Me>(),
  me_update: command<{ display_name: string }, Me>(),
  avatar_upload: command<{ data_base64: string }, Me>(),
  avatar_remove: command<NoArgs, Me>(),
  consents_get: command<NoArgs, ConsentsView>(),
  consents_set: command<{ update: ConsentUpdate & { policy_version: string } }, ConsentsView>(),
  legal_get: command<{ kind: string }, LegalDoc>(),
  data_export: command<NoArgs, string>(),
  account_delete: command<{ password: string; two_factor_code: string | null }, DeletionScheduled>(),
  sync_get: command<{ key: string }, SyncRevision | null>(),
  sync_put: command<{ key: string; data: string; base_revision: number }, SyncRevision>(),
  // Minecraft accounts
  mc_accounts: command<NoArgs, McAccount[]>(),
  mc_add_account: command<NoArgs, McAccount>(),
  mc_cancel_sign_in: command(),
  mc_remove_account: command<{ uuid: string }, LauncherSettings>(),
  mc_select_account: command<{ uuid: string }, LauncherSettings>(),
  mc_link: command<{ uuid: string }, Me>(),
  mc_unlink: command<{ uuid: string }, Me>(),
  // game profiles
  profiles_list: command<NoArgs, ProfileView[]>(),
  profile_create: command<{ input: ProfileInput }, ProfileView>(),
  profile_update: command<{ id: string; input: ProfileInput }, ProfileView>(),
  profile_duplicate: command<{ id: string }, ProfileView>(),
  profile_delete: command<{ id: string; delete_files: boolean }, LauncherSettings>(),
  profile_select: command<{ id: string }, LauncherSettings>(),
  profile_open_folder: command<{ id: string }>(),
  // game versions, installation and launch
  channel_info: command<{ channel: string; minecraft_version: string | null }, ChannelStatus>(),
  game_versions: command<{ channel: string }, VersionEntry[]>(),
  game_install: command<{ profile_id: string; verify: boolean }, GameInstalled>(),
  game_cancel_install: command(),
  game_launch: command<{ profile_id: string }, string>(),
  game_kill: command<{ instance_id: string }>(),
  games_running: command<NoArgs, RunningGameInfo[]>(),
  game_log: command<{ instance_id: string }, LogLine[]>(),
  crash_report_read: command<{ path: string }, string>(),
  // mods
  mods_search: command<{ query: ModQuery }, ModsPage>(),
  mod_detail: command<{ slug: string }, ModDetail>(),
  mod_versions: command<{ slug: string }, ModVersion[]>(),
  mods_installed: command<{ profile_id: string }, InstalledMod[]>(),
  mod_install: command<{ profile_id: string; slug: string; version: string | null }, InstallOutcome>(),
  mod_remove: command<{ profile_id: string; id: string; force: boolean }, string[]>(),
  mods_updates: command<{ profile_id: string }, ModUpdate[]>(),
  mod_update: command<{ profile_id: string; slug: string }, InstallOutcome>(),
  mod_import: command<{ profile_id: string; path: string }, InstalledMod>(),
  // friends and presence
  friends_get: command<NoArgs, FriendsAnswer>(),
  friend_request: command<{ name: string }, FriendRequestSent>(),
  friend_cancel: command<{ id: string }>(),
  friend_answer: command<{ id: string; accept: boolean }>(),
  friend_remove: command<{ user_id: string }>(),
  friend_block: command<{ user_id: string; block: boolean }>(),
  presence_set: command<{ status: string }>(),
  // cosmetics
  cosmetics_catalog: command<NoArgs, Cosmetic[]>(),
  cosmetics_mine: command<NoArgs, MyCosmetics>(),
  cosmetics_equip: command<{ equipped: Record<string, string> }, MyCosmetics>(),
  // store, entitlements, news and advertising
  shop_catalog: command<NoArgs, ShopCatalog>(),
  shop_payment_methods: command<NoArgs, PaymentMethod[]>(),
  shop_checkout: command<{ product_id: string | null; subscription: string | null; method: string }, Json>(),
  me_entitlements: command<NoArgs, Entitlements>(),
  news_get: command<NoArgs, NewsAnswer>(),
  ads_config: command<NoArgs, AdsConfig>(),
};

export type CommandName = keyof typeof COMMANDS;
export type ArgsOf<K extends CommandName> = (typeof COMMANDS)[K] extends Command<infer A extends Args, unknown> ? A : never;
export type AnswerOf<K extends CommandName> = (typeof COMMANDS)[K] extends Command<Args, infer R> ? R : never;

export const COMMAND_NAMES = Object.keys(COMMANDS) as CommandName[];

/** A command's arguments; left out only by a command that takes none. */
type ArgsParam<K extends CommandName> = NoArgs extends ArgsOf<K> ? [args?: ArgsOf<K>] : [args: ArgsOf<K>];

/** Invokes one core command; every failure arrives as an AppError. */
export async function invokeCommand<K extends CommandName>(name: K, ...[args]: ArgsParam<K>): Promise<AnswerOf<K>> {
  let answer: unknown;
  try {
    answer = await currentHost().invoke(name, args);
  } catch (e) {
    throw AppError.from(e);
  }
  // The core answers each command with the type its row above names.
  return answer as AnswerOf<K>;
}

const call = invokeCommand;

// A member's name: the command's in lower camel case; `api_health` is `health`.
type Camel<S extends string> = S extends `${infer Head}_${infer Tail}` ? `${Head}${Capitalize<Camel<Tail>>}` : S;
type MemberName<K extends CommandName> = K extends 'api_health' ? 'health' : Camel<K>;

/** The table's shape: one member per command, each answering that command's type. */
export type CommandTable = { [K in CommandName as MemberName<K>]: (...args: never[]) => Promise<AnswerOf<K>> };

export const commandTable = {
  // settings, data folder and launcher maintenance
  appInfo: () => call('app_info'),
  setMockMode: (enabled: boolean) => call('set_mock_mode', { enabled }),
  settingsGet: () => call('settings_get'),
  settingsSet: (settings: LauncherSettings) => call('settings_set', { settings }),
  openUrl: (url: string) => call('open_url', { url }),
  openPath: (path: string) => call('open_path', { path }),
  openLogsFolder: () => call('open_logs_folder'),
  restartLauncher: () => call('restart_launcher'),
  updateCheck: () => call('update_check'),
  updateInstall: () => call('update_install'),
  dataDirInfo: () => call('data_dir_info'),
  dataDirValidate: (path: string) => call('data_dir_validate', { path }),
  dataDirMove: (path: string) => call('data_dir_move', { path }),
  // service health
  health: () => call('api_health'),
  // service account and sessions
  authRestore: () => call('auth_restore'),
  authLogin: (email: string, password: string, code: string | null = null, restore = false) =>
    call('auth_login', { email, password, two_factor_code: code ?? null, restore }),
  authRegister: (request: RegisterRequest) => call('auth_register', { request }),
  authLogout: () => call('auth_logout'),
  authVerifyEmail: (token: string) => call('auth_verify_email', { token }),
  authResendVerification: (email: string) => call('auth_resend_verification', { email }),
  authPasswordForgot: (email: string) => call('auth_password_forgot', { email }),
  authPasswordReset: (token: string, password: string) => call('auth_password_reset', { token, password }),
  auth2faEnable: (password: string) => call('auth_2fa_enable', { password }),
  auth2faVerify: (code: string) => call('auth_2fa_verify', { code }),
  auth2faDisable: (password: string, code: string) => call('auth_2fa_disable', { password, code }),
  authSessions: () => call('auth_sessions'),
  authSessionRevoke: (id: string) => call('auth_session_revoke', { id }),
  meGet: () => call('me_get'),
  meUpdate: (name: string) => call('me_update', { display_name: name }),
  avatarUpload: (data: string) => call('avatar_upload', { data_base64: data }),
  avatarRemove: () => call('avatar_remove'),
  consentsGet: () => call('consents_get'),
  consentsSet: (update: ArgsOf<'consents_set'>['update']) => call('consents_set', { update }),
  legalGet: (kind: string) => call('legal_get', { kind }),
  dataExport: () => call('data_export'),
  accountDelete: (password: string, code: string | null = null) =>
    call('account_delete', { password, two_factor_code: code ?? null }),
  syncGet: (key: string) => call('sync_get', { key }),
  syncPut: (key: string, data: string, baseRevision: number) =>
    call('sync_put', { key, data, base_revision: baseRevision }),
  // Minecraft accounts
  mcAccounts: () => call('mc_accounts'),
  mcAddAccount: () => call('mc_add_account'),
  mcCancelSignIn: () => call('mc_cancel_sign_in'),
  mcRemoveAccount: (uuid: string) => call('mc_remove_account', { uuid }),
  mcSelectAccount: (uuid: string) => call('mc_select_account', { uuid }),
  mcLink: (uuid: string) => call('mc_link', { uuid }),
  mcUnlink: (uuid: string) => call('mc_unlink', { uuid }),
  // game profiles
  profilesList: () => call('profiles_list'),
  profileCreate: (input: ProfileInput) => call('profile_create', { input }),
  profileUpdate: (id: string, input: ProfileInput) => call('profile_update', { id, input }),
  profileDuplicate: (id: string) => call('profile_duplicate', { id }),
  profileDelete: (id: string, deleteFiles: boolean) =>
    call('profile_delete', { id, delete_files: deleteFiles }),
  profileSelect: (id: string) => call('profile_select', { id }),
  profileOpenFolder: (id: string) => call('profile_open_folder', { id }),
  // game versions, installation and launch
  channelInfo: (channel: string, minecraftVersion: string | null = null) =>
    call('channel_info', { channel, minecraft_version: minecraftVersion ?? null }),
  gameVersions: (channel: string) => call('game_versions', { channel }),
  gameInstall: (profileId: string, verify: boolean) => call('game_install', { profile_id: profileId, verify }),
  gameCancelInstall: () => call('game_cancel_install'),
  gameLaunch: (profileId: string) => call('game_launch', { profile_id: profileId }),
  gameKill: (instanceId: string) => call('game_kill', { instance_id: instanceId }),
  gamesRunning: () => call('games_running'),
  gameLog: (instanceId: string) => call('game_log', { instance_id: instanceId }),
  crashReportRead: (path: string) => call('crash_report_read', { path }),
  // mods
  modsSearch: (query: ModQuery) => call('mods_search', { query }),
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
  friendCancel: (id: string) => call('friend_cancel', { id }),
  friendAnswer: (id: string, accept: boolean) => call('friend_answer', { id, accept }),
  friendRemove: (userId: string) => call('friend_remove', { user_id: userId }),
  friendBlock: (userId: string, block: boolean) => call('friend_block', { user_id: userId, block }),
  presenceSet: (status: string) => call('presence_set', { status }),
  // cosmetics
  cosmeticsCatalog: () => call('cosmetics_catalog'),
  cosmeticsMine: () => call('cosmetics_mine'),
  cosmeticsEquip: (equipped: Record<string, string>) => call('cosmetics_equip', { equipped }),
  // store, entitlements, news and advertising
  shopCatalog: () => call('shop_catalog'),
  shopPaymentMethods: () => call('shop_payment_methods'),
  shopCheckout: (choice: { product_id?: string | null; subscription?: string | null }, method: { method: string }) =>
    call('shop_checkout', { product_id: null, subscription: null, ...choice, ...method }),
  meEntitlements: () => call('me_entitlements'),
  newsGet: () => call('news_get'),
  adsConfig: () => call('ads_config'),
} satisfies CommandTable;
