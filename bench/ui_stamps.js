// The chat benchmark's page-side stamps, put into the product's page (through its WebDriver session,
// which only the test flavour allows) and into the reference program's page alike.
// arrived() stamps a piece as it reaches the page. The piece is on screen once the document has changed
// after it and that change has been drawn: a change made while a frame is being prepared (in an
// animation callback) is drawn by that frame, any other by the next one. This script's own animation
// callback comes first in every frame, since it asks for the next frame from inside the last; a message
// it posts runs once the frame's rendering is done, and its time is the paint stamp of the pieces that
// frame drew. Every frame's time is kept too, for the gaps between frames.
(function () {
  if (window.__uiBench) return;
  const arrivals = [];
  const painted = [];
  const frames = [];
  let pending = []; // arrived, the document not yet changed after them
  let thisFrame = []; // changed; drawn by the frame being prepared
  let nextFrame = []; // changed; drawn by the next frame
  let inFrame = false;
  let running = true;
  const observer = new MutationObserver(() => {
    if (inFrame) thisFrame = thisFrame.concat(pending);
    else nextFrame = nextFrame.concat(pending);
    pending = [];
  });
  observer.observe(document.documentElement, { subtree: true, childList: true, characterData: true });
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    const now = performance.now();
    for (const i of thisFrame) painted[i] = now;
    thisFrame = [];
    inFrame = false;
  };
  function frame(time) {
    frames.push(time);
    inFrame = true;
    thisFrame = thisFrame.concat(nextFrame);
    nextFrame = [];
    channel.port2.postMessage(0);
    if (running) requestAnimationFrame(frame);
  }
  requestAnimationFrame(frame);
  window.__uiBench = {
    arrived() {
      pending.push(arrivals.length);
      arrivals.push(performance.now());
    },
    finish() {
      running = false;
      observer.disconnect();
      return { arrivals, painted, frames };
    },
  };
})();
