import '@fontsource-variable/inter';
import './styles/theme.css';
import './early';
import { mount } from 'svelte';
import App from './App.svelte';
import { askFirstAnswers } from './stores/firstAnswers';

// Mounted once the first answers (asked by ./early before the rest was evaluated) are in: the
// start-up then shows the window right after the mount, before the browser first styles the
// page. A core that is slow to answer still gets the splash after a moment rather than a blank
// page.
const moment = new Promise<void>((resolve) => setTimeout(resolve, 1000));
void Promise.race([askFirstAnswers(), moment]).then(() => mount(App, { target: document.getElementById('app')! }));
