// The page side of the IPC bridge, injected into the main page only, before any of its own scripts.
// invoke() posts a call to the window's message handler, or, for bytes, calls with headers of their own
// and a page without the handler, to ipc://localhost/<command>; the core pushes events and channel
// messages back by calling __run and __deliver. A reply names, per channel of its call, how many messages were sent
// before it, and invoke() settles only once that many have arrived, so a streamed answer never loses
// its tail to a reply that overtook it. A large payload is not sent as script text: __runParked and
// __deliverParked name a token, and the page fetches the payload from ipc://localhost/__velmoran_payload/
// <token>. Deliveries that arrive meanwhile wait behind it, so every listener and channel still sees
// them in the order the core sent them.
(function () {
  'use strict';
  if (window.__VELMORAN__) return;

  var callbacks = new Map();
  var nextCallback = 1;
  // Per channel id: messages received so far and the replies waiting for a count.
  var channels = new Map();

  function transformCallback(fn, once) {
    var id = nextCallback++;
    callbacks.set(id, { fn: fn, once: !!once });
    return id;
  }

  function channelState(id) {
    var state = channels.get(id);
    if (!state) {
      state = { received: 0, waiters: [], onmessage: null };
      channels.set(id, state);
    }
    return state;
  }

  function Channel(onmessage) {
    this.id = nextCallback++;
    channelState(this.id).onmessage = onmessage || null;
  }
  Object.defineProperty(Channel.prototype, 'onmessage', {
    get: function () { return channelState(this.id).onmessage; },
    set: function (fn) { channelState(this.id).onmessage = fn; },
  });
  Channel.prototype.toJSON = function () { return '__CHANNEL__:' + this.id; };

  // Deliveries waiting behind a payload that is being fetched, in arrival order.
  var inbox = [];
  var fetching = false;

  function arrive(entry) {
    if (!fetching && inbox.length === 0 && entry.token === undefined) {
      entry.apply(entry.value, true);
      return;
    }
    inbox.push(entry);
    if (!fetching) drain();
  }

  async function drain() {
    fetching = true;
    while (inbox.length > 0) {
      var entry = inbox.shift();
      if (entry.token === undefined) {
        entry.apply(entry.value, true);
        continue;
      }
      var value;
      var ok = true;
      try {
        var response = await fetch('ipc://localhost/__velmoran_payload/' + entry.token, { method: 'POST' });
        value = await response.json();
        if (!response.ok) throw new Error(value);
      } catch (e) {
        console.error(e);
        ok = false;
      }
      entry.apply(value, ok);
    }
    fetching = false;
  }

  // A message that could not be fetched still counts as received, or the reply waiting for it would
  // never settle; its handler just doesn't run.
  function deliverNow(id, message, ok) {
    var state = channelState(id);
    state.received += 1;
    if (ok && state.onmessage) {
      try { state.onmessage(message); } catch (e) { console.error(e); }
    }
    state.waiters = state.waiters.filter(function (w) {
      if (w.count > state.received) return true;
      w.resolve();
      return false;
    });
  }

  function waitForMessages(id, count) {
    var state = channelState(id);
    if (state.received >= count) return Promise.resolve();
    return new Promise(function (resolve) { state.waiters.push({ count: count, resolve: resolve }); });
  }

  // "3=5,7=0": channel 3 had five messages sent before the reply, channel 7 none.
  function parseCounts(text) {
    if (!text) return [];
    return text.split(',').map(function (pair) {
      var parts = pair.split('=');
      return [Number(parts[0]), Number(parts[1])];
    }).filter(function (p) { return Number.isInteger(p[0]) && Number.isInteger(p[1]); });
  }

  // Settles once every channel a reply counts has had that many messages.
  function waitForCounts(text) {
    return Promise.all(parseCounts(text).map(function (p) { return waitForMessages(p[0], p[1]); }));
  }

  function runNow(id, data) {
    var entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    try { entry.fn(data); } catch (e) { console.error(e); }
  }

  function deliver(id, message) {
    arrive({ value: message, apply: function (m, ok) { deliverNow(id, m, ok); } });
  }
  function deliverParked(id, token) {
    arrive({ token: token, apply: function (m, ok) { deliverNow(id, m, ok); } });
  }
  function run(id, data) {
    arrive({ value: data, apply: function (d) { runNow(id, d); } });
  }
  function runParked(id, data, token) {
    arrive({
      token: token,
      apply: function (payload, ok) {
        if (!ok) return;
        data.payload = payload;
        runNow(id, data);
      },
    });
  }

  // In the window a call with JSON arguments is posted to the core's message handler, signed with the
  // key the core wrote in place of the placeholder, and settles on the one string it answers: "<kind>
  // <channel counts>\n<body>". That takes the page one task each way where a request takes several.
  var callKey = '@VELMORAN_CALL_KEY@';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var poster = handlers && handlers.velmoranCall;

  async function post(cmd, args, asText) {
    var answer = await poster.postMessage(callKey + '\n' + cmd + '\n' + JSON.stringify(args));
    var kind = answer.charAt(0);
    var end = answer.indexOf('\n');
    var body = answer.slice(end + 1);
    var value;
    if (kind === 'P' || kind === 'B') {
      var response = await fetch('ipc://localhost/__velmoran_payload/' + body, { method: 'POST' });
      if (!response.ok) throw await response.json();
      value = kind === 'B' ? await response.arrayBuffer() : asText ? await response.text() : await response.json();
    } else {
      value = kind === 'J' && asText ? body : JSON.parse(body);
    }
    await waitForCounts(answer.slice(1, end));
    if (kind === 'E') throw value;
    return value;
  }

  async function invoke(cmd, args, options) {
    if (args === undefined) args = {};
    var binary = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    if (poster && !binary && !(options && options.headers)) return post(cmd, args, !!(options && options.text));
    var headers = Object.assign({ 'Content-Type': binary ? 'application/octet-stream' : 'application/json' },
      (options && options.headers) || {});
    var response = await fetch('ipc://localhost/' + encodeURIComponent(cmd), {
      method: 'POST',
      body: binary ? args : JSON.stringify(args),
      headers: headers,
    });
    var type = response.headers.get('Content-Type') || '';
    // `text` asks for a good JSON reply as its text: the caller reads it (JSON.parse rounds 64-bit
    // integers). A refusal is always parsed, since it is one sentence.
    var asText = !!(options && options.text) && response.ok;
    var value = type.indexOf('application/json') === 0 ? (asText ? await response.text() : await response.json())
      : await response.arrayBuffer();
    await waitForCounts(response.headers.get('X-Velmoran-Channels'));
    if (!response.ok) throw value;
    return value;
  }

  async function listen(event, handler) {
    var id = transformCallback(handler);
    var eventId = await invoke('plugin:event|listen', { event: event, target: { kind: 'Any' }, handler: id });
    return async function unlisten() {
      callbacks.delete(id);
      await invoke('plugin:event|unlisten', { event: event, eventId: eventId });
    };
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
  }

  // Links to the outside open in the system's browser or mail program, never in the app's window.
  function openLinks(e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a) return;
    var url;
    try { url = new URL(a.href, location.href); } catch (_) { return; }
    if (url.origin === location.origin) return;
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(function (err) { console.error(err); });
  }
  if (typeof document !== 'undefined' && document.addEventListener) document.addEventListener('click', openLinks);

  window.__VELMORAN__ = {
    invoke: invoke,
    listen: listen,
    emit: emit,
    Channel: Channel,
    transformCallback: transformCallback,
    __run: run,
    __runParked: runParked,
    __deliver: deliver,
    __deliverParked: deliverParked,
  };
})();
