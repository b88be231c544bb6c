import '@fontsource-variable/inter';
import './styles/theme.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { askFirstAnswers } from './stores/startup.svelte';

// Mounted once the first answers are in: the start-up then shows the window right after the
// mount, before the browser first styles the page.
void askFirstAnswers().then(() => mount(App, { target: document.getElementById('app')! }));
