import { configure } from '@testing-library/svelte';
import { afterEach, vi } from 'vitest';
import { clearListeners, outsideHost, setHost } from '../lib/bridge';
import { waitLimit } from './limits';

// The libraries' one-second default wait is raised here, once, for every wait that does not name its own.
configure({ asyncUtilTimeout: waitLimit });
const waitFor = vi.waitFor;
vi.waitFor = ((callback, options) =>
  waitFor(callback, typeof options === 'number' ? { timeout: options } : { timeout: waitLimit, ...options })) as typeof vi.waitFor;

afterEach(() => {
  vi.useRealTimers();
  clearListeners();
  setHost(outsideHost);
});
