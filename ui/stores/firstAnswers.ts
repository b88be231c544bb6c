// What the window waits on before it shows, kept apart from the root's start-up so that the page's
// entry can ask for it before the rest of its script is evaluated.
import { appInfoStore } from './appInfo.svelte';
import { settingsStore } from './settings.svelte';

let pending: Promise<PromiseSettledResult<void>[]> | null = null;

/** Asks the core for the application information and the settings, once until taken. */
export function askFirstAnswers(): Promise<PromiseSettledResult<void>[]> {
  pending ??= Promise.allSettled([appInfoStore.load(), settingsStore.load()]);
  return pending;
}

/** The answers asked for (asking now when nobody did); the next start-up asks afresh. */
export function takeFirstAnswers(): Promise<PromiseSettledResult<void>[]> {
  const answers = askFirstAnswers();
  pending = null;
  return answers;
}
