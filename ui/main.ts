import '@fontsource-variable/inter';
import './styles/theme.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { askFirstAnswers } from './stores/startup.svelte';

void askFirstAnswers().then(() => mount(App, { target: document.getElementById('app')! }));
