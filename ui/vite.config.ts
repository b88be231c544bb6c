import { defineConfig } from 'vitest/config';
import type { Plugin } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { svelteTesting } from '@testing-library/svelte/vite';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

// The community link is a build-time value; the build system may pass its own.
const community = process.env.QELM_COMMUNITY_URL || 'https://qelm.example/community';
// The player count's host, never the core's configured API base.
const playerCountOrigin = (process.env.QELM_PLAYER_COUNT_ORIGIN || 'https://api.qelm.example').replace(/\/+$/, '');

// The core's command table as qelm-cli prints it, for the test that holds the page's table to
// it (run only under vitest; null when qelm-cli is not built).
function coreCommands(): string | null {
  if (!process.env.VITEST) return null;
  const cli = process.env.QELM_CLI || fileURLToPath(new URL('../build/qelm-cli', import.meta.url));
  if (!existsSync(cli)) return null;
  return execFileSync(cli, ['--list-commands'], { encoding: 'utf8' });
}

// The entry script runs as soon as it is there instead of at the end of parsing, where the browser
// styles the whole page before any script's follow-up: so the page's first answers, and the window's
// show, come before that first styling. At the end of the body, so the mount point exists by then.
function asyncEntry(): Plugin {
  return {
    name: 'qelm-async-entry',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        const tag = /\s*<script type="module" crossorigin src="([^"]+)"><\/script>/.exec(html);
        if (!tag) throw new Error('index.html: no entry script');
        return html.replace(tag[0], '').replace('</body>', `  <script type="module" async crossorigin src="${tag[1]}"></script>\n  </body>`);
      },
    },
  };
}

// The dictionaries reach the page as JSON.parse of one string: the page reads that faster than the
// object literal a JSON module becomes.
function dictionariesAsText(): Plugin {
  return {
    name: 'qelm-dictionaries-as-text',
    apply: 'build',
    enforce: 'pre',
    transform: {
      filter: { id: /[\\/]i18n[\\/]\w+\.json$/ },
      handler(code) {
        const text = JSON.stringify(JSON.stringify(JSON.parse(code)));
        return { code: `export default JSON.parse(${text});`, map: null, moduleType: 'js' };
      },
    },
  };
}

export default defineConfig({
  base: './',
  plugins: [svelte(), svelteTesting(), asyncEntry(), dictionariesAsText()],
  define: {
    __QELM_COMMUNITY_URL__: JSON.stringify(community),
    __QELM_PLAYER_COUNT_ORIGIN__: JSON.stringify(playerCountOrigin),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1200,
  },
  server: { port: 1420, strictPort: true, host: '127.0.0.1' },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.ts'],
    setupFiles: ['./tests/setup.ts'],
    // The theme's text reaches the tests that read what it hides; component styles stay out.
    css: { include: [/[\\/]styles[\\/]theme\.css/] },
    // Bounds against a hung test, not speed targets: the machine may be busy with other builds.
    // Twice the limit of a wait within a test (tests/limits.ts), so that a wait's failure names
    // what it waited for.
    testTimeout: 120_000,
    hookTimeout: 120_000,
    // Every test file starts a worker of its own, which vitest gives a fixed minute to answer. Its
    // start is mostly loading jsdom, about two seconds of a core; beside 40 busy loops on eight
    // cores that took up to 38 s in a process of its own (a fork) and up to 31 s in a thread, which
    // has no process to boot. Fewer workers did not start faster there, only ran longer.
    pool: 'threads',
    provide: { coreCommands: coreCommands() },
  },
});
