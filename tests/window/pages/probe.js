// The window probe's page: what only a page can do to its host, for the window tests. Each finding goes
// to the test through the report event ("velmoran://bridge-checked"), together with an id of this
// document and its address, so the test can tell that the page never left and never reloaded.
(function () {
  'use strict';
  var bridge = window.__VELMORAN__;
  var results = { document: String(Math.random()).slice(2) };

  function report() {
    results.href = location.href;
    return bridge.emit('velmoran://bridge-checked', results);
  }

  // An event whose payload only arrives when it is far beyond what fits a script: the page's own emit
  // comes back through the core to its listener, with a small event sent right after it.
  function largeRoundTrip() {
    var big = '0123456789abcdef'.repeat(256 * 1024);
    var seen = [];
    return new Promise(function (resolve) {
      function note(text) {
        seen.push(text);
        if (seen.length === 2) resolve(seen.join(' '));
      }
      Promise.all([
        bridge.listen('probe://large', function (e) {
          note('large ' + e.payload.length + ' ' + (e.payload === big ? 'intact' : 'changed'));
        }),
        bridge.listen('probe://small', function (e) { note('small ' + e.payload); }),
      ]).then(function () {
        return bridge.emit('probe://large', big);
      }).then(function () {
        return bridge.emit('probe://small', 'after');
      });
    });
  }

  // Real clicks (the test sends them through the display, so they count as the user's) leave the app's
  // origin in three ways, one per click: a link, a new window, a navigation the script makes. The first
  // two addresses must end with the system's opener and the page still here; the script's own address
  // must go nowhere, which the link after it shows by arriving alone. One at a time, so none cuts
  // another short.
  var leaving = [
    function () {
      var link = document.createElement('a');
      link.href = 'https://example.invalid/link';
      document.body.append(link);
      link.click();
    },
    function () {
      results.popup = String(window.open('https://example.invalid/new-window'));
    },
    function () {
      location.assign('https://example.invalid/navigation');
    },
    function () {
      var link = document.createElement('a');
      link.href = 'https://example.invalid/link-after';
      document.body.append(link);
      link.click();
    },
  ];
  function leaveOnClick() {
    var clicks = 0;
    document.getElementById('leave').addEventListener('click', function () {
      if (clicks < leaving.length) leaving[clicks]();
      clicks += 1;
      results.clicks = clicks;
      report();
    });
  }

  function dropped(e) {
    if (!Array.isArray(e.payload)) {
      results.droppedGot = e.payload;
      return report();
    }
    results.dropped = e.payload.map(function (f) {
      return [f.name, f.kind, f.size, f.image === null ? 'no picture' : 'picture ' + f.image.length, f.error,
        f.text, f.pages];
    });
    report();
  }

  // The page loads twice. The first one only listens and then goes to the second, whose callbacks are
  // numbered from the start again: its first one (the drop's) has the number the first page's listener
  // had, so an event for that old listener must reach nobody.
  function leaveAListenerBehind() {
    return bridge.listen('probe://left-behind', function () {}).then(function () {
      location.replace('/index.html?again');
    });
  }
  function emitToTheListenerLeftBehind() {
    return new Promise(function (resolve) {
      bridge.listen('probe://after-left-behind', resolve).then(function () {
        return bridge.emit('probe://left-behind', 'for the page before');
      }).then(function () {
        return bridge.emit('probe://after-left-behind', null);
      });
    });
  }

  // Calls posted to the window's message handler the way the bridge posts them, but not with the key
  // written into the bridge: one with a guessed key, one with none. Any frame of the view could send
  // these; each must be refused as a call from nobody, and the command must not run (its event would
  // come back to the listener).
  function unsignedCalls() {
    var handler = window.webkit.messageHandlers.velmoranCall;
    var heard = [];
    var signed;
    var arrived = new Promise(function (resolve) { signed = resolve; });
    var call = '\nplugin:event|emit\n' + JSON.stringify({ event: 'probe://unsigned', payload: 'ran' });
    return bridge.listen('probe://unsigned', function (e) {
      heard.push(e.payload);
      if (e.payload === 'signed') signed();
    })
      .then(function () { return Promise.all([handler.postMessage('0123456789abcdef' + call), handler.postMessage(call)]); })
      .then(function (answers) {
        // The same emit from the bridge, after the two: by the time it is heard, theirs would have been.
        return bridge.emit('probe://unsigned', 'signed').then(function () { return arrived; }).then(function () {
          return answers.join(' | ') + ' | heard ' + heard.join(', ');
        });
      });
  }

  document.addEventListener('DOMContentLoaded', function () {
    if (location.search !== '?again') {
      leaveAListenerBehind();
      return;
    }
    leaveOnClick();
    bridge.listen('attachments-dropped', dropped)
      .then(largeRoundTrip)
      .then(function (order) {
        results.large = order;
        return emitToTheListenerLeftBehind();
      })
      .then(function () {
        results.leftBehind = 'sent';
        return unsignedCalls();
      })
      .then(function (answers) {
        results.unsigned = answers;
        results.ready = 'yes';
        return report();
      })
      .catch(function (e) {
        results.error = String(e);
        report();
      });
  });
})();
