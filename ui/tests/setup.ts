import { configure } from '@testing-library/svelte';
import { afterEach, vi } from 'vitest';
import { clearListeners, outsideHost, setHost } from '../lib/bridge';

// A wait in a test guards against a hang, never a speed target: on a machine busy with other
// work a view may take seconds to draw. The libraries' one-second default is raised here, once,
// for every wait that does not name its own.
const waitLimit = 15_000;
configure({ asyncUtilTimeout: waitLimit });
const waitFor = vi.waitFor;
vi.waitFor = ((callback, options) =>
  waitFor(callback, typeof options === 'number' ? { timeout: options } : { timeout: waitLimit, ...options })) as typeof vi.waitFor;

afterEach(() => {
  vi.useRealTimers();
  clearListeners();
  setHost(outsideHost);
});
