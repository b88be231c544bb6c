import { describe, expect, it } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import { birthYears, countryOptions, displayNameValid, minimumAge, tooYoung } from '../lib/register';
import RegisterScreen from '../views/auth/RegisterScreen.svelte';
import { sessionStore } from '../stores/session.svelte';
import { flush, installFakeHost } from './fakeHost';

describe('registration rules', () => {
  it('applies the minimum age of the country, 13 elsewhere', () => {
    const y = 2026;
    expect([minimumAge('DE'), minimumAge('FR'), minimumAge('AT'), minimumAge('US')]).toEqual([16, 15, 14, 13]);
    expect(tooYoung(y - 1, 'DE', y)).toBe(true);
    expect(tooYoung(y - 17, 'DE', y)).toBe(false);
    expect(tooYoung(y - 16, 'DE', y)).toBe(true); // 15 by years alone
    expect(tooYoung(y - 14, 'US', y)).toBe(false);
    expect(tooYoung(y - 13, 'US', y)).toBe(true);
    expect(tooYoung(0, 'DE', y)).toBe(false);
  });

  it.each([['ab', false], ['a b', false], ['  Steve_1  ', true], ['x'.repeat(16), true], ['x'.repeat(17), false], ['Ünï', false]])(
    'display name %j valid: %s', (name, ok) => expect(displayNameValid(name)).toBe(ok));

  it('offers 100 birth years and 249 countries sorted by their label', () => {
    expect(birthYears(2026)).toHaveLength(100);
    expect(birthYears(2026)[0]).toBe(2026);
    const c = countryOptions('en');
    expect(c).toHaveLength(249);
    expect(c.find((o) => o.value === 'DE')!.label).toBe('Germany');
    const labels = c.map((o) => o.label);
    expect([...labels].sort(new Intl.Collator('en').compare)).toEqual(labels);
  });
});

describe('RegisterScreen', () => {
  it('enables the button only for a complete, valid form and moves to verification', async () => {
    const host = installFakeHost().on('auth_register', { status: 'created' });
    render(RegisterScreen);
    const submit = screen.getByTestId('register-submit') as HTMLButtonElement;
    const set = (id: string, value: string) => fireEvent.input(screen.getByTestId(id), { target: { value } });
    await set('register-name', ' Alex_1 ');
    await set('register-email', 'alex@example.org');
    await set('register-password', 'correct horse');
    await set('register-confirm', 'correct horse');
    const year = new Date().getUTCFullYear();
    await fireEvent.change(screen.getByTestId('register-birth-year'), { target: { value: String(year - 1) } });
    await fireEvent.change(screen.getByTestId('register-country'), { target: { value: 'DE' } });
    await fireEvent.click(screen.getByTestId('register-accept'));
    expect(screen.getByTestId('register-too-young').textContent).toContain('at least 16');
    expect(submit.disabled).toBe(true);

    await fireEvent.change(screen.getByTestId('register-birth-year'), { target: { value: String(year - 30) } });
    expect(screen.queryByTestId('register-too-young')).toBeNull();
    await set('register-name', 'Al');
    expect(submit.disabled).toBe(true);
    expect(screen.getByTestId('field-error').textContent).toContain('3-16 letters');
    await set('register-name', ' Alex_1 ');
    expect(submit.disabled).toBe(false);

    await fireEvent.click(submit);
    await flush();
    expect(host.argsOf('auth_register')).toEqual({ request: {
      email: 'alex@example.org', password: 'correct horse', display_name: 'Alex_1', birth_year: year - 30, country: 'DE', accept_terms: true,
    } });
    expect([sessionStore.screen, sessionStore.verifyEmail]).toEqual(['verify', 'alex@example.org']);
  });
});
