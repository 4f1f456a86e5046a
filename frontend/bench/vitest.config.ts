// The frontend's benchmarks: run by hand (bench/local_api_frontend.sh), never by the test suite.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: { include: ['bench/**/*.bench.ts'], environment: 'node', testTimeout: 600_000 },
});
