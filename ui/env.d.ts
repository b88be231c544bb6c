/// <reference types="svelte" />
/// <reference types="vite/client" />
declare const __QELM_COMMUNITY_URL__: string;
declare const __QELM_PLAYER_COUNT_ORIGIN__: string;

interface Window {
  __QELM_IPC_KEY__?: string;
  __QELM_LANGS__?: string[];
  __qelmDispatch?: (name: string, payload: unknown) => void;
}
