// The focus as the sign-in form gives way to the first-run privacy dialog and the Microsoft gate: a file
// of its own, so the gate's code loads on demand as in a window just opened.
import { afterAll, describe, expect, it } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import App from '../App.svelte';
import { firstScreensCore as core, until, viewsLoaded } from './firstScreens';

afterAll(viewsLoaded);

const active = () => document.activeElement;

describe('signing in', () => {
  it('the page body never holds the focus from the sign-in form through the privacy dialog to the gate', async () => {
    core(false, false);
    // Every moment the body has the focus: a focus lost with nowhere to go, and after each change of the page.
    const seen: string[] = [];
    const note = (why: string) => { if (active() === document.body) seen.push(why); };
    const lost = (e: FocusEvent) => { if (!e.relatedTarget) note('focusout'); };
    const watch = new MutationObserver(() => note('change'));
    render(App);
    await until(() => active() === screen.queryByTestId('signin-email'));
    document.addEventListener('focusout', lost);
    watch.observe(document.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled'] });
    try {
      await fireEvent.input(screen.getByTestId('signin-email'), { target: { value: 'a@b.c' } });
      await fireEvent.input(screen.getByTestId('signin-password'), { target: { value: 'secret' } });
      screen.getByTestId('signin-password').focus();
      await fireEvent.submit(screen.getByTestId('signin-form').closest('form') ?? screen.getByTestId('signin-form'));
      await until(() => !!screen.queryByTestId('consent-dialog') && !!screen.queryByTestId('ms-gate'));
      await until(() => !!active()?.closest('[data-testid="consent-dialog"]'));
    } finally {
      watch.disconnect();
      document.removeEventListener('focusout', lost);
    }
    expect(seen).toEqual([]);
  });
});
