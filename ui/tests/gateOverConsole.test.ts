// A screen that replaces the main layout under what was opened over it (the console drawer, a
// dialog): a file of its own, so the gate's code loads on demand, as it does the first time a launch
// without an account raises it.
import { afterAll, describe, expect, it } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import App from '../App.svelte';
import { gameStore } from '../stores/game.svelte';
import { modals } from '../stores/modals.svelte';
import { firstScreensCore as core, until, viewsLoaded } from './firstScreens';
import { profile } from './fixtures';

afterAll(viewsLoaded);

const active = () => document.activeElement;

describe('a screen drawn in place of the layout', () => {
  it('closes the drawer, which would cover the gate, and puts the focus on the gate\'s first control', async () => {
    const host = core(true, true).on('profiles_list', [profile()])
      .on('settings_get', { language: 'en', ui_scale: 100, reduce_motion: 'off', auto_update: false, selected_profile: 'p1', consent_prompt_answered: true });
    render(App);
    // The gate at start, skipped: the main layout, where the gate has never been drawn in this page.
    await until(() => !!screen.queryByTestId('ms-gate-skip'));
    await fireEvent.click(screen.getByTestId('ms-gate-skip'));
    await until(() => !!screen.queryByTestId('main-layout') && !!screen.queryByTestId('running-games'));

    // The console opened from "0 running", then Ctrl+Enter with no Minecraft account.
    const running = screen.getByTestId('running-games');
    running.focus();
    await fireEvent.click(running);
    await until(() => !!screen.queryByTestId('game-console'));
    await fireEvent.keyDown(running, { key: 'Enter', ctrlKey: true });

    await until(() => !!screen.queryByTestId('ms-gate'));
    await until(() => active() === screen.queryByTestId('ms-gate-sign-in'));
    expect([gameStore.consoleOpen, screen.queryByTestId('game-console')]).toEqual([false, null]);
    expect(host.names()).not.toContain('game_launch');
  });

  it('closes a dialog opened over the layout when the session ends under it, and the sign-in form takes the focus', async () => {
    const host = core(true, true);
    render(App);
    await until(() => !!screen.queryByTestId('ms-gate-skip'));
    await fireEvent.click(screen.getByTestId('ms-gate-skip'));
    await until(() => !!screen.queryByTestId('main-layout'));

    // A dialog over the layout, then the session ends: the sign-in screen takes the layout's place.
    const answer = modals.confirm({ title: 'Remove Steve?' });
    await until(() => document.activeElement?.closest('[role="dialog"]') != null);
    host.emit('auth://signed-out');

    await until(() => !!screen.queryByTestId('signin-email'));
    await until(() => modals.open_count === 0);
    expect(await answer).toBe(false);
    expect(screen.queryByRole('dialog')).toBeNull();
    await until(() => active() === screen.queryByTestId('signin-email'));
  });
});
