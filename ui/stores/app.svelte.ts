import { isInHost } from '../lib/bridge';
import { Router, initialView } from './router.svelte';

export const router = new Router(initialView(isInHost, typeof location !== 'undefined' ? location.search : ''));
