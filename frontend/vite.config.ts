import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  base: '/',
  plugins: [react()],
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: {
    target: 'safari16',
    // Everything is served from the compiled-in asset table; inlining would only defeat the policy.
    assetsInlineLimit: 0,
    emptyOutDir: true,
  },
  worker: { format: 'es' },
  test: {
    include: ['test/**/*.test.ts', 'test/**/*.test.tsx'],
    // The contract suite needs the core's command-line tool, which the ctest entry names.
    exclude: process.env.VELMORAN_CLI ? [] : ['test/contract/**'],
    environment: 'node',
    // The suite runs beside the core's own tests: a loaded machine must not turn a slow render into
    // a failure. Tests that wait for something bound their own waits.
    testTimeout: 30_000,
  },
});
