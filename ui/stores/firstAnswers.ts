// What the window waits on before it shows, kept apart from the root's start-up so that the page's
// entry can wait for it before it mounts the root.
import { takeFirstQuestions } from '../lib/firstQuestions';
import { appInfoStore } from './appInfo.svelte';
import { settingsStore } from './settings.svelte';

let pending: Promise<PromiseSettledResult<void>[]> | null = null;

/** The application information and the settings in their stores (asked by the entry, or now), once until taken. */
export function askFirstAnswers(): Promise<PromiseSettledResult<void>[]> {
  if (!pending) {
    const { info, settings } = takeFirstQuestions();
    pending = Promise.allSettled([appInfoStore.load(info), settingsStore.load(settings)]);
  }
  return pending;
}

/** The answers asked for (asking now when nobody did); the next start-up asks afresh. */
export function takeFirstAnswers(): Promise<PromiseSettledResult<void>[]> {
  const answers = askFirstAnswers();
  pending = null;
  return answers;
}
