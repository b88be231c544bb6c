// The focus from the very start: a file of its own, so nothing in the page has held the focus
// before its first test, as in a window just opened.
import { afterAll, describe, expect, it } from 'vitest';
import { render, screen } from '@testing-library/svelte';
import App from '../App.svelte';
import { firstScreensCore as core, until, viewsLoaded } from './firstScreens';

afterAll(viewsLoaded);

const active = () => document.activeElement;

describe('the focus at start-up', () => {
  it('a start that opens on the Microsoft gate puts the focus in the gate, not on the page body', async () => {
    core(true, true);
    render(App);
    await until(() => !!screen.queryByTestId('ms-gate'));
    await until(() => active() !== document.body);
    expect(active()).toBe(screen.getByTestId('ms-gate'));
  });
});
