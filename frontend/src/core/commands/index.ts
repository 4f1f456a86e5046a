// Every core command the interface calls, one file per area, with the records that cross. Arguments to
// commands are built in these files and nowhere else, so the contract test that replays them against the
// core covers what the screens send.
export * from './account';
export * from './app';
export * from './apps';
export * from './chat';
export * from './cloud';
export * from './connectors';
export * from './conversations';
export * from './data';
export * from './feedback';
export * from './fetch';
export * from './files';
export * from './git';
export * from './local';
export * from './localApi';
export * from './memories';
export * from './projects';
export * from './menu';
export * from './speech';
export * from './updates';
export * from './media';
export * from './browser';
export * from './web';
