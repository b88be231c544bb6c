export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface AppInfo {
  version: string;
  mock: boolean;
  dev_tools: boolean;
  domain: string;
  web_base: string;
  platform: string;
  ms_configured: boolean;
  updater_configured: boolean;
  release_key_configured: boolean;
  start_minimized: boolean;
  /** The launcher cannot replace its own file (a package install): the system's packages update it. */
  updates_by_system: boolean;
  /** The package that installed the launcher names the project's apt repository, which updates it. */
  package_repository: boolean;
}

export interface LauncherSettings {
  language: string;
  on_launch: 'keep_open' | 'minimize' | 'hide' | 'close';
  default_channel: string;
  concurrent_downloads: number;
  reduce_motion: string;
  ui_scale: number;
  friends_sidebar_open: boolean;
  share_server_address: boolean;
  open_console_on_launch: boolean;
  consent_prompt_answered: boolean;
  selected_profile: string | null;
  selected_account: string | null;
  mock_mode: boolean;
  auto_update: boolean;
  read_news: string[];
  ui_mode: string;
  start_with_windows: boolean;
  run_in_background: boolean;
  autostart_applied: boolean;
}

export interface LinkedMinecraft { uuid: string; name: string; linked_at?: string | null }

export interface Me {
  id: string;
  email: string;
  display_name: string;
  email_verified: boolean;
  pending_email?: string | null;
  two_factor_enabled: boolean;
  over_16?: boolean;
  presence_visible?: boolean;
  presence_share_server?: boolean;
  created_at?: string | null;
  minecraft: LinkedMinecraft[];
  avatar_url?: string | null;
  avatar_url_small?: string | null;
  early_supporter: boolean;
}

export interface RestoreAnswer { user: Me | null; offline: boolean }

export interface RegisterRequest {
  email: string;
  password: string;
  display_name: string;
  birth_year: number;
  country: string;
  accept_terms: boolean;
}

export interface LegalDoc {
  kind: string;
  version: string;
  published_at: string | null;
  url: string | null;
  body_markdown: string;
}

export interface McAccount { uuid: string; name: string; skin_url: string | null; added_at: number | string; needs_reauth: boolean; mock: boolean }

export interface ProfileInput {
  name: string;
  icon: string;
  channel: string;
  minecraft_version: string | null;
  game_dir: string | null;
  build_variant: string;
  width: number;
  height: number;
  fullscreen: boolean;
  extra_args: string;
  env: Record<string, string>;
  memory_mb: number | null;
  quick_join: string | null;
  ui_mode: string | null;
}

export interface ProfileView extends ProfileInput {
  id: string;
  created_at: number;
  last_played: number | null;
  resolved_game_dir: string;
  mod_count: number;
}

export interface ChannelStatus {
  channel: string;
  minecraft_version: string | null;
  latest_version: string | null;
  installed_version: string | null;
  download_size: number;
  update_available: boolean;
  offline: boolean;
}

export interface VersionEntry { version: string; minecraft_version: string; installed_version: string | null; download_size: number }

export interface InstallProgress {
  profile_id: string;
  phase: string;
  done_bytes: number;
  total_bytes: number;
  files_done: number;
  files_total: number;
  bytes_per_sec: number;
}

/** A catalogue entry as the mods view reads it. */
export interface ModSummary {
  slug: string;
  name: string;
  summary: string;
  author: string;
  icon_url?: string | null;
  downloads: number;
  updated_at?: string | number | null;
  categories: string[];
}

export interface ModDetail extends ModSummary {
  description_markdown: string;
  license?: string | null;
  source_url?: string | null;
  issues_url?: string | null;
}

export type ModRequirement = string | string[] | null;

export interface ModVersion {
  version: string;
  channel: string;
  published_at?: string | number | null;
  size: number;
  game_versions?: string[] | null;
  metadata?: { depends?: Record<string, ModRequirement> | null } | null;
}

export interface ModsPage { items: ModSummary[]; page: number; per_page: number; total: number }

export interface InstalledMod {
  id: string;
  slug?: string | null;
  name: string;
  version: string;
  file_name: string;
  dependency: boolean;
  source: string;
  installed_at: number;
  /** Set on a package file in the mods folder that cannot be read: the reason. */
  unreadable?: string;
}

export interface ModUpdate { id: string; slug: string; name: string; current: string; latest: string }

export interface RunningGameInfo { instance_id: string; profile_id: string; profile_name: string; pid: number | null; started_at: number }

export interface LogLine { text: string; stream: string }

export interface GameStateEvent {
  instance_id: string;
  profile_id: string;
  state: 'running' | 'exited' | 'crashed' | 'killed';
  exit_code: number | null;
  crash_report: string | null;
}

export interface UpdateInfo { version: string; current_version?: string; notes?: string | null; date?: string | null }

/** Another player as the core describes them: a friend's user part, a request's sender, a blocked entry. */
export interface FriendUser { id: string; display_name?: string; minecraft_uuid?: string | null; minecraft_name?: string | null; avatar_url?: string | null }

export type PresenceStatus = 'online' | 'in_game' | 'away' | 'offline';
export interface Presence { status: PresenceStatus | string; server?: string | null; since?: string | null }
export interface Friend extends FriendUser { presence?: Presence | null; since?: string | null }

export interface FriendRequest { id: string; direction?: string; user?: FriendUser; created_at?: string | number | null }

export interface PresenceConnection { state: 'connecting' | 'online' | 'offline'; retry_in_secs: number | null }

/** A friend's invitation to play, as the page keeps it. */
export interface Invite { id: number; from: { id?: string; display_name?: string; avatar_url?: string | null }; server?: string | null; at: number }

/** A news item as the page keeps it: tag, picture and link that arrive null are kept as "". */
export interface NewsItem { id: string; title: string; tag: string; image_url: string; url: string; published_at: string | null }

export interface NewsFeed { items: NewsItem[]; cached: boolean }

/** One entry of the cosmetics catalogue; `render` is whatever JSON the service wrote. */
export interface Cosmetic {
  id: string;
  name: string;
  kind: string;
  slot: string;
  rarity: string;
  asset_url: string | null;
  preview_url: string | null;
  texture_url: string | null;
  emissive_url: string | null;
  model_url: string | null;
  render: Json;
  color: string | null;
  description: string;
}

export interface MyCosmetics { owned: string[]; equipped: Record<string, string> }

export interface QelmPlusStatus { active: boolean; since?: Json; until?: Json; source?: string | null }
export interface Entitlements { qelm_plus: QelmPlusStatus; owned_cosmetics: string[] }

export interface ShopSubscription {
  id: string; name: string; price_monthly_cents: number; price_yearly_cents: number;
  perks: { id: string; title: string; description: string; icon: string }[];
}
export interface ShopProduct {
  id: string; kind: string; cosmetic_ids: string[]; name: string; description: string; price_cents: number;
  qelm_plus_only: boolean; qelm_plus_discount_pct: number; featured: boolean; preview_key: string | null;
  rarity: string; new: boolean;
}
export interface ShopCatalog { currency: string; subscription: ShopSubscription | null; products: ShopProduct[] }
export interface PaymentMethod { id: string; name: string; available: boolean; note: string | null }

export interface DataDirInfo { path: string; default_path: string; free_bytes: number | null; moving: boolean }

export interface DataDirProgress { phase: string; done_bytes: number; total_bytes: number; error: string | null }

export interface ConsentsView {
  policy_version: string | null;
  ads_personalisation: boolean;
  analytics: boolean;
  marketing_emails: boolean;
  updated_at: string | null;
  personalised_ads_allowed?: boolean;
  outdated?: boolean;
}

export interface ConsentUpdate { ads_personalisation: boolean; analytics: boolean; marketing_emails: boolean }

export interface DeletionScheduled { scheduled_for: string }

export interface HouseAd { id?: string; image_url: string; link_url: string; alt: string }
export interface AdsConfig {
  enabled: boolean;
  slots: { id: string; enabled: boolean; width?: number; height?: number }[] | null;
  frame_url: string | null;
  house_ads: HouseAd[] | null;
  [k: string]: unknown;
}

export interface SessionInfo { id: string; user_agent: string | null; last_used_at: string | number | null; current: boolean }
export interface TwoFactorSetup { secret: string; otpauth_url: string; qr_svg: string | null }
export interface TwoFactorEnabled { recovery_codes: string[] }

export interface Health { status: string; database?: string | null; redis?: string | null; version?: string | null }

export interface SyncRevision { key: string; revision: number; data: string; updated_at: string | null }

/** The friends lists as the core answers them; the store reads each list defensively. */
export interface FriendsAnswer { friends: Friend[]; requests: FriendRequest[]; blocked: FriendUser[] }

/** A sent friend request: "friends" when the other player had already asked. */
export interface FriendRequestSent { status?: string; display_name?: string }

export interface GameInstalled { channel: string; version: string; minecraft_version?: string | null }

export interface ModQuery { q: string; category: string | null; sort: string; page: number; per_page: number }

/** The mods written by one install or update. */
export interface InstallOutcome { installed: InstalledMod[] }

/** The news as the core answers it; each item is read field by field into a `NewsItem`. */
export interface NewsAnswer { items: Record<string, unknown>[]; cached?: boolean; fetched_at?: string | number | null }
