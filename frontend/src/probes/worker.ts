// A module worker: proves that worker scripts load from the app's own origin under its policy.
self.onmessage = (e: MessageEvent<number>) => {
  self.postMessage(e.data * 2);
};
