// The project the projects tests share.
import type { Project } from '../../src/core/commands';

export const project: Project = {
  id: 'p1',
  name: 'Site',
  path: '/home/u/site',
  instructions: 'Use tabs.',
  createdAt: 1,
  openedAt: 2,
  checks: ['npm test'],
  verify: false,
};
