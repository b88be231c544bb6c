import { afterEach, vi } from 'vitest';
import { clearListeners, outsideHost, setHost } from '../lib/bridge';

afterEach(() => {
  vi.useRealTimers();
  clearListeners();
  setHost(outsideHost);
});
