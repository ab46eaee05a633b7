import { defineConfig } from 'vitest/config';
import type { Plugin } from 'vite';

const ENTRY = '<script type="module" src="/src/main.tsx"></script>';

// The development server puts the stand-in controller in front of the page's own script.
// It is never part of a production build.
function standinForDev(): Plugin {
  return {
    name: 'qv-standin-dev',
    apply: 'serve',
    transformIndexHtml: {
      order: 'pre',
      handler: (html) => html.replace(ENTRY, `<script type="module" src="/dev/install.ts"></script>\n    ${ENTRY}`),
    },
  };
}

// The shell serves the page from its own URL scheme. A classic deferred script and plain links
// avoid module and CORS rules that engines apply differently to custom schemes.
function classicScript(): Plugin {
  return {
    name: 'qv-classic-script',
    apply: 'build',
    enforce: 'post',
    transformIndexHtml: {
      order: 'post',
      handler: (html) => html.replace(/<script type="module" crossorigin src=/g, '<script defer src=').replace(/ crossorigin(?=[\s>])/g, ''),
    },
  };
}

export default defineConfig({
  base: './',
  plugins: [standinForDev(), classicScript()],
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: false,
    cssCodeSplit: false,
    target: ['es2019', 'safari13'],
    cssTarget: ['safari13'],
    rollupOptions: { output: { format: 'iife' } },
  },
  test: {
    include: ['test/**/*.test.{ts,tsx}'],
    environment: 'node',
  },
});
