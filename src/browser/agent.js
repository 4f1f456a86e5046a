// The page agent: one synchronous function of (operation, arguments) that answers with data JSON can
// write. The core sends all of it with every call and runs it in an isolated world of its own, so the
// page's globals, overridden builtins and getters are not there; only the DOM is shared. Elements it
// lists carry their number in the attribute data-vm; coordinates are viewport CSS pixels.
(function (op, args) {
  "use strict";
  args = args || {};

  // ---- small helpers ---------------------------------------------------------------------------

  var doc = document;
  var win = window;

  function collapse(text) {
    return String(text || "").replace(/[\s\u00a0\u200b]+/g, " ").trim();
  }

  // Characters as a person counts them: code points, not UTF-16 units.
  function charCount(text) {
    var n = 0;
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      if (c < 0xdc00 || c > 0xdfff) n++;
    }
    return n;
  }

  // At most `limit` code points, cut at the last space before it when there is one in its second half.
  function cutChars(text, limit, atWord) {
    if (charCount(text) <= limit) return text;
    var out = "";
    var n = 0;
    for (var i = 0; i < text.length && n < limit; i++) {
      var c = text.charCodeAt(i);
      if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
        out += text[i] + text[i + 1];
        i++;
      } else {
        out += text[i];
      }
      n++;
    }
    if (atWord) {
      var space = out.lastIndexOf(" ");
      if (space > out.length / 2) out = out.slice(0, space);
    }
    return out.trim();
  }

  function styleOf(el) {
    try {
      return win.getComputedStyle(el);
    } catch (e) {
      return null;
    }
  }

  function tagOf(el) {
    return el && el.tagName ? el.tagName.toLowerCase() : "";
  }

  function words(el) {
    var parts = [el.id || "", typeof el.className === "string" ? el.className : "",
                 el.getAttribute("aria-label") || "", el.getAttribute("role") || ""];
    return parts.join(" ").toLowerCase();
  }

  // Never drawn: no box, hidden, or placed far outside the page. Faded (opacity 0) is drawn.
  function notDrawn(el, style) {
    if (el.hidden) return true;
    if (!style) return false;
    if (style.display === "none") return true;
    if (style.visibility === "hidden" || style.visibility === "collapse") return true;
    if (el.getAttribute("aria-hidden") === "true") return true;
    return false;
  }

  var SKIPPED_TAGS = {
    script: 1, style: 1, noscript: 1, template: 1, head: 1, meta: 1, link: 1, title: 1, svg: 1,
    img: 1, picture: 1, canvas: 1, iframe: 1, frame: 1, object: 1, embed: 1, map: 1, source: 1,
    track: 1, input: 1, select: 1, textarea: 1, option: 1, datalist: 1
  };

  var BLOCK_DISPLAYS = {
    block: 1, flex: 1, grid: 1, "list-item": 1, table: 1, "table-row": 1, "table-caption": 1,
    "table-row-group": 1, "table-header-group": 1, "table-footer-group": 1, "flow-root": 1
  };

  var CONSENT = /(cookie|consent|gdpr|privacy-banner|cmp-|onetrust|didomi|usercentrics|truste)/;

  // An open pop-up or a cookie banner over the page: kept out of the text, the page beneath is read.
  function overlay(el, style) {
    var tag = tagOf(el);
    var role = (el.getAttribute("role") || "").toLowerCase();
    var fixed = style && (style.position === "fixed" || style.position === "sticky");
    var w = words(el);
    if (CONSENT.test(w) && (fixed || role === "dialog" || role === "alertdialog" || tag === "dialog" ||
                            /(banner|notice|bar|popup|modal|overlay|dialog)/.test(w)))
      return true;
    if (tag === "dialog" && el.open) return true;
    if ((role === "dialog" || role === "alertdialog") && (fixed || el.getAttribute("aria-modal") === "true"))
      return true;
    if (fixed && /(modal|popup|pop-up|overlay|newsletter|subscribe|lightbox|interstitial)/.test(w)) return true;
    return false;
  }

  function clearNumbers() {
    var marked = doc.querySelectorAll("[data-vm]");
    for (var i = 0; i < marked.length; i++) marked[i].removeAttribute("data-vm");
  }

  function clock(seconds) {
    if (!isFinite(seconds)) return "live";
    seconds = Math.max(0, Math.floor(seconds));
    var h = Math.floor(seconds / 3600);
    var m = Math.floor((seconds % 3600) / 60);
    var s = seconds % 60;
    var ss = (s < 10 ? "0" : "") + s;
    if (h > 0) return h + ":" + (m < 10 ? "0" : "") + m + ":" + ss;
    return m + ":" + ss;
  }

  function playerLine(el, number) {
    var kind = tagOf(el) === "video" ? "video" : "audio";
    var state = el.ended ? "ended" : el.paused ? "paused" : "playing";
    var line = "[" + number + "] " + kind + " (" + state;
    if (el.duration && !isNaN(el.duration)) line += ", " + clock(el.currentTime) + " of " + clock(el.duration);
    line += el.muted ? ", muted" : ", volume " + Math.round(el.volume * 100) + "%";
    return line + ")";
  }

  // ---- "text": the page's plain text in reading order ----------------------------------------

  function readText(maxChars) {
    var limit = maxChars === 0 ? 3000 : Math.max(500, maxChars);
    clearNumbers();
    var lines = [];
    var current = "";
    var players = 0;

    function breakLine() {
      var line = collapse(current);
      if (line) lines.push(line);
      current = "";
    }

    // An explicit stack: pages nest deeper than a script's call stack likes.
    var stack = [{node: doc.body || doc.documentElement, leave: false}];
    while (stack.length) {
      var item = stack.pop();
      var node = item.node;
      if (item.leave) {
        if (item.block) breakLine();
        else if (item.cell) current += " ";
        continue;
      }
      if (node.nodeType === 3) {
        var parentStyle = node.parentElement ? styleOf(node.parentElement) : null;
        var ws = parentStyle ? parentStyle.whiteSpace : "normal";
        if (ws === "pre" || ws === "pre-wrap" || ws === "pre-line" || ws === "break-spaces") {
          var parts = node.data.split("\n");
          for (var p = 0; p < parts.length; p++) {
            if (p > 0) breakLine();
            current += parts[p];
          }
        } else {
          current += node.data;
        }
        continue;
      }
      if (node.nodeType !== 1 && node.nodeType !== 11) continue;
      var children;
      var block = false;
      var cell = false;
      if (node.nodeType === 1) {
        var tag = tagOf(node);
        if (SKIPPED_TAGS[tag]) continue;
        var style = styleOf(node);
        if (notDrawn(node, style)) continue;
        if (overlay(node, style)) continue;
        if (tag === "br") {
          breakLine();
          continue;
        }
        if (tag === "video" || tag === "audio") {
          breakLine();
          players++;
          node.setAttribute("data-vm", String(players));
          lines.push(playerLine(node, players));
          continue;
        }
        var display = style ? style.display : "inline";
        block = !!BLOCK_DISPLAYS[display] || tag === "p" || tag === "li" || /^h[1-6]$/.test(tag);
        cell = display === "table-cell" || display === "inline-block";
        if (block) breakLine();
        if (node.shadowRoot) {
          children = node.shadowRoot.childNodes;
        } else if (tag === "slot" && node.assignedNodes) {
          children = node.assignedNodes();
          if (!children.length) children = node.childNodes;
        } else {
          children = node.childNodes;
        }
      } else {
        children = node.childNodes;
      }
      stack.push({node: node, leave: true, block: block, cell: cell});
      for (var c = children.length - 1; c >= 0; c--) stack.push({node: children[c], leave: false});
    }
    breakLine();

    var text = "";
    var used = 0;
    var below = false;
    for (var i = 0; i < lines.length; i++) {
      var size = charCount(lines[i]) + 1;
      if (used + size > limit) {
        // A page of one long paragraph still says something: its start, cut at a word.
        if (i === 0) text = cutChars(lines[0], limit - 1, true) + "\n";
        below = true;
        break;
      }
      text += lines[i] + "\n";
      used += size;
    }
    return {url: location.href, title: doc.title, text: text, above: false, below: below};
  }

  // ---- "serp": a search engine's results -----------------------------------------------------

  // Where an engine's redirect link keeps the address it leads to: query parameters, by name (and the
  // paths they are read on), and path segments of the form /NAME=value/.
  var REDIRECT_FORMS = [
    {param: "uddg"},
    {param: "url", paths: /^\/(url|link|l|redirect|r)\b/},
    {param: "q", paths: /^\/(url|link)\b/},
    {param: "u", paths: /^\/(ck\/a|l|r|redirect)\b/, bing: true},
    {param: "target", paths: /^\/(redirect|out|away|link)\b/},
    {param: "dest", paths: /^\/(redirect|out|away|link)\b/},
    {segment: "RU"}
  ];

  function httpUrl(text) {
    try {
      var u = new URL(text, location.href);
      return u.protocol === "http:" || u.protocol === "https:" ? u : null;
    } catch (e) {
      return null;
    }
  }

  function bingTarget(value) {
    if (value.slice(0, 2) !== "a1") return value;
    try {
      var b64 = value.slice(2).replace(/-/g, "+").replace(/_/g, "/");
      while (b64.length % 4) b64 += "=";
      return atob(b64);
    } catch (e) {
      return value;
    }
  }

  // One redirect link unwrapped: the address it carries, or the link itself.
  function unwrap(u) {
    for (var i = 0; i < REDIRECT_FORMS.length; i++) {
      var form = REDIRECT_FORMS[i];
      var value = null;
      if (form.segment) {
        var m = u.pathname.match(new RegExp("/" + form.segment + "=([^/]+)"));
        if (m) {
          try {
            value = decodeURIComponent(m[1]);
          } catch (e) {
            value = null;
          }
        }
      } else if (!form.paths || form.paths.test(u.pathname)) {
        value = u.searchParams.get(form.param);
        if (value && form.bing) value = bingTarget(value);
      }
      if (!value) continue;
      var target = httpUrl(value);
      if (target && target.origin !== "null" && /^https?:\/\//i.test(value)) return target;
    }
    return u;
  }

  var SECOND_LEVEL = /^(co|com|org|net|ac|gov|edu|ne|or|go)$/;

  // The part of a host name that names a site: example.com for www.example.com, example.co.uk too.
  function siteOf(host) {
    host = host.toLowerCase().replace(/\.$/, "");
    if (/^[\d.]+$/.test(host) || host.indexOf(":") >= 0) return host;
    var labels = host.split(".");
    if (labels.length <= 2) return host;
    var keep = labels[labels.length - 1].length === 2 && SECOND_LEVEL.test(labels[labels.length - 2]) ? 3 : 2;
    return labels.slice(-keep).join(".");
  }

  var AD_WORDS = /(^|[\s_-])(ad|ads|adv|advert|advertisement|sponsored|promoted|commercial-unit)([\s_-]|$)/;
  var AD_LINKS = /(\/aclk\b|googleadservices\.|doubleclick\.net|[?&]adurl=|\/y\.js\?.*ad_|[?&]ad_provider=)/;

  function isAd(a, href) {
    if (AD_LINKS.test(href)) return true;
    var el = a;
    for (var depth = 0; el && el !== doc.body && depth < 10; depth++, el = el.parentElement) {
      if (el.hasAttribute("data-text-ad") || el.hasAttribute("data-ad") || el.hasAttribute("data-ad-slot")) return true;
      var w = words(el);
      if (AD_WORDS.test(w)) return true;
    }
    return false;
  }

  function hiddenLink(a) {
    for (var el = a; el && el !== doc.documentElement; el = el.parentElement) {
      if (el.hidden || el.getAttribute("aria-hidden") === "true") return true;
    }
    var style = styleOf(a);
    if (!style || style.visibility !== "visible") return true;
    var rects = a.getClientRects();
    var box = null;
    for (var i = 0; i < rects.length; i++) {
      if (rects[i].width > 0 && rects[i].height > 0) {
        box = rects[i];
        break;
      }
    }
    if (!box) return true;
    // Placed far off the page, where nobody sees it.
    if (box.right + win.scrollX < 0 || box.bottom + win.scrollY < 0) return true;
    for (var p = a; p && p !== doc.documentElement; p = p.parentElement) {
      var s = styleOf(p);
      if (s && parseFloat(s.opacity) === 0) return true;
    }
    return false;
  }

  function linkTitle(a) {
    var heading = a.querySelector("h1,h2,h3,h4,h5,h6,[role=heading]");
    var text = collapse(heading ? heading.textContent : a.innerText || a.textContent);
    if (!text) text = collapse(a.getAttribute("aria-label") || a.title || "");
    return cutChars(text, 140, false);
  }

  var MONTHS = {jan: 1, feb: 2, mar: 3, apr: 4, may: 5, jun: 6, jul: 7, aug: 8, sep: 9, oct: 10, nov: 11, dec: 12};
  var MONTH = "(jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|june?|july?|aug(?:ust)?|sep(?:t(?:ember)?)?|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?)\\.?";

  function two(n) {
    return (n < 10 ? "0" : "") + n;
  }

  function validDate(y, m, d) {
    if (y < 1900 || y > 2200 || m < 1 || m > 12 || d < 1) return null;
    var days = new Date(Date.UTC(y, m, 0)).getUTCDate();
    return d <= days ? y + "-" + two(m) + "-" + two(d) : null;
  }

  // The first date a snippet gives: ISO dates, "March 5, 2024", "5 March 2024", "Mar 5 2024".
  function dateIn(text) {
    var iso = text.match(/\b(\d{4})-(\d{2})-(\d{2})\b/);
    var found = [];
    if (iso) found.push({at: iso.index, date: validDate(+iso[1], +iso[2], +iso[3])});
    var mdy = new RegExp("\\b" + MONTH + "\\s+(\\d{1,2})(?:st|nd|rd|th)?,?\\s+(\\d{4})\\b", "i").exec(text);
    if (mdy) found.push({at: mdy.index, date: validDate(+mdy[3], MONTHS[mdy[1].slice(0, 3).toLowerCase()], +mdy[2])});
    var dmy = new RegExp("\\b(\\d{1,2})(?:st|nd|rd|th)?\\s+" + MONTH + ",?\\s+(\\d{4})\\b", "i").exec(text);
    if (dmy) found.push({at: dmy.index, date: validDate(+dmy[3], MONTHS[dmy[2].slice(0, 3).toLowerCase()], +dmy[1])});
    found.sort(function (a, b) { return a.at - b.at; });
    for (var i = 0; i < found.length; i++) if (found[i].date) return found[i].date;
    return null;
  }

  var BLOCK_TEXT = /(unusual traffic|not a robot|are you a robot|captcha|too many requests|verify (that )?you are (a )?human|automated (queries|requests)|access denied|request (has been )?blocked|rate limit)/i;

  function readResults() {
    var engineSite = siteOf(location.hostname);
    var anchors = doc.querySelectorAll("a[href]");
    var picked = [];
    var seen = {};
    for (var i = 0; i < anchors.length && picked.length < 10; i++) {
      var a = anchors[i];
      var raw = a.getAttribute("href");
      var u = httpUrl(raw);
      if (!u) continue;
      var href = u.href;
      if (isAd(a, href)) continue;
      u = unwrap(u);
      if (siteOf(u.hostname) === engineSite) continue;
      if (hiddenLink(a)) continue;
      var key = u.href.replace(/#.*$/, "");
      if (seen[key]) continue;
      var title = linkTitle(a);
      if (charCount(title) < 10) continue;
      seen[key] = true;
      picked.push({a: a, url: u.href, title: title});
    }
    var results = [];
    var snippets = {};
    for (var r = 0; r < picked.length; r++) {
      var snippet = snippetOf(picked[r], picked);
      if (snippet && snippets[snippet]) snippet = "";
      if (snippet) snippets[snippet] = true;
      var result = {title: picked[r].title, url: picked[r].url, snippet: snippet};
      var date = dateIn(snippet);
      if (date) result.published = date;
      results.push(result);
    }
    var blocked = false;
    if (!results.length) {
      var body = doc.body ? String(doc.body.innerText || "").slice(0, 5000) : "";
      blocked = BLOCK_TEXT.test(doc.title) || BLOCK_TEXT.test(body);
    }
    return {results: results, blocked: blocked};
  }

  // The text of the nearest block around the link that says more than its title, the title taken out;
  // a block that holds another result belongs to both and says nothing of this one.
  function snippetOf(result, all) {
    var el = result.a.parentElement;
    for (var depth = 0; el && el !== doc.body && depth < 6; depth++, el = el.parentElement) {
      for (var o = 0; o < all.length; o++) {
        if (all[o] !== result && el.contains(all[o].a)) return "";
      }
      var text = collapse(el.innerText || el.textContent);
      // The link's whole text goes, not only the part the title kept.
      var told = [collapse(result.a.innerText || result.a.textContent), result.title];
      for (var t = 0; t < told.length; t++) {
        var at = told[t] ? text.indexOf(told[t]) : -1;
        if (at < 0) continue;
        text = collapse(text.slice(0, at) + " " + text.slice(at + told[t].length));
        break;
      }
      if (charCount(text) >= 20) return cutChars(text, 320, true);
    }
    return "";
  }

  // ---- the operations ----------------------------------------------------------------------------

  switch (op) {
    case "sig":
      return {
        url: location.href,
        ready: doc.readyState,
        n: doc.getElementsByTagName("*").length,
        t: doc.body ? String(doc.body.innerText || "").length : 0
      };
    case "state":
      return {url: location.href, title: doc.title, ready: doc.readyState};
    case "scroll": {
      var step = Math.round(0.8 * win.innerHeight);
      var top = win.scrollY + (args.direction === "up" ? -step : step);
      try {
        win.scrollTo({top: top, left: win.scrollX, behavior: "instant"});
      } catch (e) {
        win.scrollTo(win.scrollX, top);
      }
      var root = doc.scrollingElement || doc.documentElement;
      return {y: win.scrollY, max: root.scrollHeight - win.innerHeight};
    }
    case "text":
      return readText(typeof args.maxChars === "number" && args.maxChars >= 0 ? Math.floor(args.maxChars) : 0);
    case "serp":
      return readResults();
    default:
      return {error: "Unknown page operation " + JSON.stringify(String(op))};
  }
})
