// The page agent: one synchronous function of (operation, arguments) that answers with data JSON can
// write. The core sends it with the first call in a document and runs it in an isolated world of its own,
// which keeps it for the later calls; the page's globals, overridden builtins and getters are not there,
// only the DOM is shared. Elements it lists carry their number in the attribute data-vm; coordinates are
// viewport CSS pixels.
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
    var name = el && el.tagName;
    return name ? name.toLowerCase() : "";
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
  function overlay(el, style, tag) {
    // Nothing to go by: no words, no role, no dialog. Most of a page, so it costs no strings.
    if (tag !== "dialog" && !el.id && el.className === "" && !el.hasAttribute("aria-label") &&
        !el.hasAttribute("role"))
      return false;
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
    clearMark("data-vm");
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
    return "[" + number + "] " + mediaLabel(el);
  }

  // ---- the walk behind "text" and "read" ------------------------------------------------------

  // The page's lines in reading order, each {parts, marks}: parts are texts and, when `acting`, the
  // elements the assistant can act on ({el}), which stand for their line and are not walked into;
  // `marks` are the line's nodes that lineTop measures (only when `acting`). Pop-ups and banners go to
  // `overlays` instead of the lines.
  //
  // A reading walks every element of a page, so the walk asks each for its computed style once and reads
  // each property it needs once; a text node asks for its parent's white-space only when it holds a line
  // break, the only case where that changes the lines.
  function walk(start, acting, overlays) {
    var lines = [];
    var parts = [];
    var marks = [];
    var players = 0;
    // The elements being walked, innermost last, each with its style and where its children go on
    // ({el, style, block, cell, next, list, at}): an explicit stack, since pages nest deeper than a
    // script's call stack likes.
    var frames = [];

    function breakLine() {
      var filled = false;
      for (var i = 0; i < parts.length && !filled; i++) {
        filled = typeof parts[i] !== "string" || collapse(parts[i]) !== "";
      }
      if (filled) lines.push({parts: parts, marks: marks});
      parts = [];
      marks = [];
    }

    function placeText(node) {
      var data = node.data;
      if (acting && /\S/.test(data)) marks.push(node);
      if (data.indexOf("\n") < 0) {
        parts.push(data);
        return;
      }
      var parent = node.parentElement;
      var inner = frames[frames.length - 1];
      var parentStyle = !parent ? null : inner && inner.el === parent ? inner.style : styleOf(parent);
      var ws = parentStyle ? parentStyle.whiteSpace : "normal";
      if (ws === "pre" || ws === "pre-wrap" || ws === "pre-line" || ws === "break-spaces") {
        var pieces = data.split("\n");
        for (var p = 0; p < pieces.length; p++) {
          if (p > 0) breakLine();
          parts.push(pieces[p]);
        }
      } else {
        parts.push(data);
      }
    }

    // The element entered, or null when it is not walked into (skipped, not drawn, a pop-up, a line
    // of its own). What is entered comes back as the frame of its children.
    function enter(node) {
      var tag = tagOf(node);
      var role = acting ? kindOf(node, tag, true) : "";
      if (!role && SKIPPED_TAGS[tag]) return null;
      var style = styleOf(node);
      // As notDrawn and overlay decide, each property read once; the attributes they go by are asked
      // for only when the element has them, which most elements do not.
      var names = node.getAttributeNames();
      var hidden = false;
      var ariaHidden = false;
      var worded = tag === "dialog";
      for (var n = 0; n < names.length; n++) {
        var name = names[n];
        if (name === "hidden") hidden = true;
        else if (name === "aria-hidden") ariaHidden = true;
        else if (name === "id" || name === "class" || name === "aria-label" || name === "role") worded = true;
      }
      if (hidden && node.hidden) return null;
      var display = "inline";
      if (style) {
        display = style.display;
        if (display === "none") return null;
        var visibility = style.visibility;
        if (visibility === "hidden" || visibility === "collapse") return null;
        if (ariaHidden && node.getAttribute("aria-hidden") === "true") return null;
      }
      if (worded && node !== start && overlay(node, style, tag)) {
        if (overlays) overlays.push(node);
        return null;
      }
      if (tag === "br") {
        breakLine();
        return null;
      }
      if (tag === "video" || tag === "audio") {
        breakLine();
        if (acting) {
          lines.push({parts: [{el: node}], marks: [node]});
        } else {
          players++;
          node.setAttribute("data-vm", String(players));
          lines.push({parts: [playerLine(node, players)], marks: []});
        }
        return null;
      }
      var block = !!BLOCK_DISPLAYS[display] || tag === "p" || tag === "li" || /^h[1-6]$/.test(tag);
      var cell = display === "table-cell" || display === "inline-block";
      if (role) {
        if (block) breakLine();
        marks.push(node);
        parts.push({el: node});
        if (block) breakLine();
        else if (cell) parts.push(" ");
        return null;
      }
      if (block) breakLine();
      var frame = {el: node, style: style, block: block, cell: cell, next: null, list: null, at: 0};
      if (node.shadowRoot) {
        frame.next = node.shadowRoot.firstChild;
      } else if (tag === "slot" && node.assignedNodes) {
        var assigned = node.assignedNodes();
        if (assigned.length) frame.list = assigned;
        else frame.next = node.firstChild;
      } else {
        frame.next = node.firstChild;
      }
      return frame;
    }

    var node = start;
    for (;;) {
      if (!node) {
        if (!frames.length) break;
        var top = frames[frames.length - 1];
        if (top.list) {
          node = top.at < top.list.length ? top.list[top.at++] : null;
        } else {
          node = top.next;
          if (node) top.next = node.nextSibling;
        }
        if (!node) {
          frames.pop();
          if (top.block) breakLine();
          else if (top.cell) parts.push(" ");
          continue;
        }
      }
      var type = node.nodeType;
      if (type === 3) {
        placeText(node);
      } else if (type === 1) {
        var entered = enter(node);
        if (entered) frames.push(entered);
      } else if (type === 11) {
        frames.push({el: null, style: null, block: false, cell: false, next: node.firstChild, list: null,
                     at: 0});
      }
      node = null;
    }
    breakLine();
    return lines;
  }

  // Lines cut whole before the one that would pass the limit; a first line too long for it is cut at a
  // word. `render` turns a line into its text; `keep` is told of each line kept (and its text).
  function cutLines(lines, maxChars, render, keep) {
    var limit = maxChars === 0 ? 3000 : Math.max(500, maxChars);
    var text = "";
    var used = 0;
    var below = false;
    for (var i = 0; i < lines.length; i++) {
      var line = render(lines[i]);
      var size = charCount(line) + 1;
      if (used + size > limit) {
        // A page of one long paragraph still says something: its start, cut at a word.
        if (i === 0) {
          text = cutChars(line, limit - 1, true) + "\n";
          if (keep) keep(lines[i], text);
        }
        below = true;
        break;
      }
      text += line + "\n";
      used += size;
      if (keep) keep(lines[i], line);
    }
    return {text: text, below: below};
  }

  function plainLine(line) {
    return collapse(line.parts.join(""));
  }

  // ---- "text": the page's plain text in reading order ----------------------------------------

  function readText(maxChars) {
    clearNumbers();
    var cut = cutLines(walk(doc.body || doc.documentElement, false, null), maxChars, plainLine, null);
    return {url: location.href, title: doc.title, text: cut.text, above: false, below: cut.below};
  }

  // ---- "read": what the assistant can act on, from the view down ------------------------------

  var CLOSE_WORDS = /^(close|dismiss|accept|agree|ok|okay|got it|no thanks|reject|decline|continue|not now|\u00d7|\u2715|x)\b/i;

  // How to get a covering dialog out of the way: its close button, else Escape.
  function closerOf(dialog) {
    var all = [dialog].concat(Array.prototype.slice.call(dialog.querySelectorAll("*")));
    for (var i = 0; i < all.length; i++) {
      var el = all[i];
      if (roleOf(el) !== "button" && roleOf(el) !== "link") continue;
      if (CLOSE_WORDS.test(nameOf(el)) || /close|dismiss/i.test(attr(el, "aria-label") + " " + el.className)) return el;
    }
    return null;
  }

  // Where a line begins in the view: the first of its marks that has a box there (a text node may have
  // none), measured only when asked, since a reading looks no further than the first line in view.
  function lineTop(line) {
    for (var i = 0; i < line.marks.length; i++) {
      var mark = line.marks[i];
      if (mark.nodeType !== 3) return mark.getBoundingClientRect().top;
      try {
        var range = doc.createRange();
        range.selectNodeContents(mark);
        var rects = range.getClientRects();
        if (rects.length) return rects[0].top;
      } catch (e) {}
    }
    return null;
  }

  function readView(maxChars) {
    clearNumbers();
    var overlays = [];
    var page = walk(doc.body || doc.documentElement, true, overlays);
    var first = -1;
    for (var i = 0; i < page.length && first < 0; i++) {
      var top = lineTop(page[i]);
      if (top !== null && top >= -40) first = i;
    }
    if (first < 0) first = Math.max(0, page.length - 20);
    var lines = [];
    for (var o = 0; o < overlays.length; o++) {
      var box = overlays[o].getBoundingClientRect();
      if (box.width <= 0 || box.height <= 0) continue;
      var inside = walk(overlays[o], true, null);
      if (!inside.length) continue;
      lines.push({parts: ["A dialog covers the page:"]});
      lines = lines.concat(inside);
      var closer = closerOf(overlays[o]);
      lines.push(closer ? {parts: ["To close it: ", {el: closer}]}
                        : {parts: ["To close it: press Escape or pick one of its buttons."]});
      lines.push({parts: ["The page beneath:"]});
    }
    lines = lines.concat(page.slice(first));

    var count = 0;
    var pending = [];
    var given = [];
    function render(line) {
      pending = [];
      var out = "";
      for (var p = 0; p < line.parts.length; p++) {
        var part = line.parts[p];
        if (typeof part === "string") {
          out += part;
          continue;
        }
        var number = 0;
        for (var g = 0; g < given.length && !number; g++) if (given[g].el === part.el) number = given[g].number;
        if (!number) {
          number = count + pending.length + 1;
          pending.push({el: part.el, number: number});
        }
        out += " [" + number + "] " + describe(part.el) + " ";
      }
      return collapse(out);
    }
    function keep(line, text) {
      for (var k = 0; k < pending.length; k++) {
        if (text.indexOf("[" + pending[k].number + "]") < 0) continue;
        pending[k].el.setAttribute("data-vm", String(pending[k].number));
        given.push(pending[k]);
        count = pending[k].number;
      }
    }
    var cut = cutLines(lines, maxChars, render, keep);
    return {url: location.href, title: doc.title, text: cut.text, above: first > 0, below: cut.below};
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

  // ---- shared by the acting operations --------------------------------------------------------

  // Every element matching `selector` in the document and its open shadow roots, in document order
  // within each root.
  function deepAll(selector) {
    var found = [];
    var roots = [doc];
    while (roots.length) {
      var root = roots.shift();
      var matched = root.querySelectorAll(selector);
      for (var i = 0; i < matched.length; i++) found.push(matched[i]);
      var all = root.querySelectorAll("*");
      for (var j = 0; j < all.length; j++) if (all[j].shadowRoot) roots.push(all[j].shadowRoot);
    }
    return found;
  }

  function numbered(id) {
    if (typeof id !== "number" || !isFinite(id)) return null;
    var found = deepAll('[data-vm="' + String(id) + '"]');
    return found.length ? found[0] : null;
  }

  // The focused element, inside open shadow roots too.
  function deepActive() {
    var el = doc.activeElement;
    while (el && el.shadowRoot && el.shadowRoot.activeElement) el = el.shadowRoot.activeElement;
    return el;
  }

  // The parent across a shadow root's edge.
  function up(node) {
    if (!node) return null;
    if (node.parentNode && node.parentNode.nodeType === 11) return node.parentNode.host || null;
    return node.parentNode;
  }

  function holds(outer, inner) {
    for (var n = inner; n; n = up(n)) if (n === outer) return true;
    return false;
  }

  function topAt(x, y) {
    var el = doc.elementFromPoint(x, y);
    while (el && el.shadowRoot) {
      var inner = el.shadowRoot.elementFromPoint(x, y);
      if (!inner || inner === el) break;
      el = inner;
    }
    return el;
  }

  function attr(el, name) {
    return (el.getAttribute && el.getAttribute(name)) || "";
  }

  function textOf(el) {
    return collapse(el.innerText || el.textContent || "");
  }

  // A label's own words, without the text of the controls inside it (a select list's options).
  function ownText(el) {
    var out = "";
    for (var c = el.firstChild; c; c = c.nextSibling) {
      if (c.nodeType === 3) out += c.data;
      else if (c.nodeType === 1 && !roleOf(c, true) && !SKIPPED_TAGS[tagOf(c)]) out += " " + ownText(c) + " ";
    }
    return collapse(out);
  }

  // What a person would call the element: its accessible name as far as a script can tell.
  function nameOf(el) {
    var name = attr(el, "aria-label");
    if (!name && attr(el, "aria-labelledby")) {
      var ids = attr(el, "aria-labelledby").split(/\s+/);
      var parts = [];
      for (var i = 0; i < ids.length; i++) {
        var by = el.getRootNode().getElementById ? el.getRootNode().getElementById(ids[i]) : null;
        if (by) parts.push(textOf(by));
      }
      name = parts.join(" ");
    }
    if (!name && el.labels && el.labels.length) name = ownText(el.labels[0]);
    var tag = tagOf(el);
    if (!name && (tag === "input" || tag === "textarea")) {
      name = attr(el, "placeholder");
      var type = (attr(el, "type") || "").toLowerCase();
      if (!name && (type === "submit" || type === "button" || type === "reset")) name = el.value;
    }
    if (!name && tag !== "select" && tag !== "input" && tag !== "textarea") name = textOf(el);
    if (!name) {
      var img = el.querySelector && el.querySelector("img[alt]");
      if (img) name = attr(img, "alt");
    }
    if (!name) name = attr(el, "title") || attr(el, "name") || "";
    return cutChars(collapse(name), 80, true);
  }

  var TEXT_TYPES = {"": 1, text: 1, search: 1, email: 1, url: 1, tel: 1, number: 1, password: 1};

  function isTextField(el) {
    if (!el || el.nodeType !== 1) return false;
    var tag = tagOf(el);
    if (tag === "textarea") return true;
    if (tag === "input") return !!TEXT_TYPES[(attr(el, "type") || "").toLowerCase()];
    if (el.isContentEditable) return true;
    var role = attr(el, "role").toLowerCase();
    return role === "textbox" || role === "searchbox";
  }

  // "cardNumber" and "card_number" alike: camel case split into words, lower case.
  function splitWords(text) {
    return String(text || "").replace(/([a-z0-9])([A-Z])/g, "$1 $2").toLowerCase();
  }

  function isSecret(el) {
    if (tagOf(el) === "input" && (attr(el, "type") || "").toLowerCase() === "password") return true;
    var auto = attr(el, "autocomplete").toLowerCase();
    if (/(^|\s)cc-/.test(auto) || /one-time-code|current-password|new-password/.test(auto)) return true;
    var names = splitWords(attr(el, "name")) + " " + splitWords(el.id || "");
    if (/card.?num/.test(names)) return true;
    if (/(^|[^a-z])cc.?num/.test(names)) return true;
    if (/cvc|cvv|security.?code/.test(names)) return true;
    return /(^|[^a-z0-9])otp([^a-z0-9]|$)/.test(names);
  }

  function isSearchLike(el) {
    if (attr(el, "role").toLowerCase() === "searchbox") return true;
    if ((attr(el, "type") || "").toLowerCase() === "search") return true;
    var said = [attr(el, "name"), attr(el, "placeholder"), attr(el, "aria-label"), el.id || ""].join(" ").toLowerCase();
    if (/search|query/.test(said) || /(^|[^a-z0-9])(q|find)([^a-z0-9]|$)/.test(said)) return true;
    for (var n = el; n; n = up(n)) {
      if (n.nodeType !== 1) continue;
      if (attr(n, "role").toLowerCase() === "search") return true;
      if (tagOf(n) === "form" && attr(n, "action").toLowerCase().indexOf("search") >= 0) return true;
    }
    return !!(el.form && attr(el.form, "action").toLowerCase().indexOf("search") >= 0);
  }

  var ROLES = {button: "button", link: "link", checkbox: "check box", radio: "radio button", tab: "tab",
               menuitem: "menu item", "switch": "switch", combobox: "select list", listbox: "select list",
               option: "option", textbox: "text field", searchbox: "search box", slider: "slider"};

  // The element's kind as a reading writes it, and whether it is one the assistant can act on. With
  // `whetherOnly`, a text field is not told from a search box: the answer is only looked at for whether
  // there is one, and telling them apart looks at every ancestor.
  function roleOf(el, whetherOnly) {
    return kindOf(el, tagOf(el), whetherOnly);
  }

  // roleOf for an element whose tag the caller already has.
  function kindOf(el, tag, whetherOnly) {
    if (tag === "video" || tag === "audio") return tag;
    if (tag === "select") return "select list";
    if (tag === "textarea") return "text field";
    if (tag === "input") {
      var type = (attr(el, "type") || "text").toLowerCase();
      if (type === "hidden") return "";
      if (type === "checkbox") return "check box";
      if (type === "radio") return "radio button";
      if (type === "range") return "slider";
      if (type === "submit" || type === "button" || type === "reset" || type === "image") return "button";
      if (type === "file") return "file picker";
      if (TEXT_TYPES[type]) return !whetherOnly && isSearchLike(el) ? "search box" : "text field";
      return "field";
    }
    if (tag === "button" || tag === "summary") return "button";
    if (tag === "a" && el.hasAttribute("href")) return "link";
    var role = attr(el, "role").toLowerCase();
    if (ROLES.hasOwnProperty(role)) return ROLES[role];
    if (el.isContentEditable && !(el.parentElement && el.parentElement.isContentEditable)) return "text field";
    return "";
  }

  // The element's line without its number: role, name and what state it is in.
  function describe(el) {
    var role = roleOf(el) || tagOf(el);
    if (role === "video" || role === "audio") return mediaLabel(el);
    var line = role;
    var name = nameOf(el);
    if (name) line += " " + JSON.stringify(name);
    var tag = tagOf(el);
    if (tag === "select" && el.selectedIndex >= 0 && el.options[el.selectedIndex])
      line += " (" + collapse(el.options[el.selectedIndex].text) + ")";
    else if (role === "check box" || role === "radio button" || role === "switch") {
      var on = tag === "input" ? el.checked : attr(el, "aria-checked") === "true";
      line += on ? " (checked)" : " (not checked)";
    } else if ((tag === "input" || tag === "textarea") && role !== "button" && !isSecret(el) && el.value)
      line += " (" + JSON.stringify(cutChars(collapse(el.value), 60, true)) + ")";
    if (el.disabled) line += " (disabled)";
    return line;
  }

  function labelOf(el) {
    var number = attr(el, "data-vm");
    return "[" + (number || "?") + "] " + describe(el);
  }

  function centre(el) {
    var box = el.getBoundingClientRect();
    return {x: box.left + box.width / 2, y: box.top + box.height / 2};
  }

  function clearMark(name) {
    var marked = deepAll("[" + name + "]");
    for (var i = 0; i < marked.length; i++) marked[i].removeAttribute(name);
  }

  // A box around the element for a moment. Set through the CSSOM, which a page's style policy leaves
  // alone, and never in the pointer's way.
  function highlight(el) {
    var old = doc.getElementById("vm-highlight");
    if (old) old.remove();
    var box = el.getBoundingClientRect();
    var mark = doc.createElement("div");
    mark.id = "vm-highlight";
    var s = mark.style;
    s.setProperty("position", "fixed", "important");
    s.setProperty("left", (box.left - 2) + "px", "important");
    s.setProperty("top", (box.top - 2) + "px", "important");
    s.setProperty("width", box.width + "px", "important");
    s.setProperty("height", box.height + "px", "important");
    s.setProperty("border", "2px solid #1a73e8", "important");
    s.setProperty("box-sizing", "content-box", "important");
    s.setProperty("pointer-events", "none", "important");
    s.setProperty("z-index", "2147483647", "important");
    s.setProperty("margin", "0", "important");
    s.setProperty("padding", "0", "important");
    s.setProperty("background", "transparent", "important");
    s.setProperty("transition", "opacity 0.5s", "important");
    s.setProperty("opacity", "1", "important");
    doc.documentElement.appendChild(mark);
    setTimeout(function () { s.setProperty("opacity", "0", "important"); }, 900);
    setTimeout(function () { mark.remove(); }, 1400);
  }

  function target(id) {
    clearMark("data-vm-field");
    var el = numbered(id);
    if (!el) {
      return {error: "Element [" + id + "] is not on the page any more. Read the page again (browser_read) and use the new numbers."};
    }
    try {
      el.scrollIntoView({block: "center", inline: "center", behavior: "instant"});
    } catch (e) {
      el.scrollIntoView();
    }
    highlight(el);
    var at = centre(el);
    var top = topAt(at.x, at.y);
    var covered = !top || !(top === el || holds(el, top) || holds(top, el));
    return {x: at.x, y: at.y, label: labelOf(el), covered: covered};
  }

  function drawn(el) {
    for (var n = el; n && n.nodeType === 1; n = up(n)) {
      if (notDrawn(n, styleOf(n))) return false;
    }
    var box = el.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  }

  // Puts the caret in a field with its content selected, so typing replaces it.
  function selectAll(el) {
    try {
      if (typeof el.select === "function") {
        el.select();
        return;
      }
    } catch (e) {}
    try {
      var range = doc.createRange();
      range.selectNodeContents(el);
      var sel = win.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
    } catch (e) {}
  }

  function takeField(el) {
    clearMark("data-vm-field");
    el.setAttribute("data-vm-field", "1");
    el.focus();
    selectAll(el);
  }

  var SECRET = "This is a password or payment field. Ask the user to type it themselves in the browser.";
  var NO_FIELD = "There is no text field to type into here. Read the page and pick a text field.";

  function focusField(id, text) {
    var el = numbered(id);
    if (!el) return {error: "Element [" + id + "] is not on the page any more. Read the page again and use the new numbers."};
    if (isSecret(el)) return {refused: SECRET};
    var aimed = target(id);
    if (tagOf(el) === "select") {
      var wanted = String(text || "").toLowerCase();
      for (var i = 0; i < el.options.length; i++) {
        var option = el.options[i];
        if (wanted && option.text.toLowerCase().indexOf(wanted) < 0) continue;
        el.selectedIndex = i;
        el.dispatchEvent(new Event("input", {bubbles: true}));
        el.dispatchEvent(new Event("change", {bubbles: true}));
        return {selected: option.text, label: labelOf(el)};
      }
      return {error: "No option matching " + JSON.stringify(String(text || "")) + " in " + labelOf(el)};
    }
    if (!isTextField(el)) {
      var fields = [];
      var candidates = deepAll("[data-vm]");
      for (var f = 0; f < candidates.length && fields.length < 6; f++) {
        var c = candidates[f];
        if (isTextField(c) && !isSecret(c) && drawn(c)) fields.push(labelOf(c));
      }
      if (fields.length) {
        return {error: aimed.label + " is not a text field. Text fields on this page: " + fields.join("; ") + "."};
      }
      return {notText: true, x: aimed.x, y: aimed.y, label: aimed.label};
    }
    takeField(el);
    return {x: aimed.x, y: aimed.y, label: labelOf(el), search: isSearchLike(el)};
  }

  function activeText() {
    var el = deepActive();
    if (!isTextField(el)) return {error: NO_FIELD};
    if (isSecret(el)) return {refused: SECRET};
    takeField(el);
    return {label: labelOf(el), search: isSearchLike(el)};
  }

  function refocus() {
    var marked = deepAll("[data-vm-field]");
    if (!marked.length) return {ok: false};
    var el = marked[0];
    if (deepActive() !== el) {
      el.focus();
      selectAll(el);
    }
    return {ok: deepActive() === el};
  }

  function submitForm() {
    var el = deepActive();
    var form = el && (el.form || (el.closest ? el.closest("form") : null));
    if (!form) return {ok: false};
    if (typeof form.requestSubmit === "function") form.requestSubmit();
    else form.submit();
    return {ok: true};
  }

  // ---- players ---------------------------------------------------------------------------------

  function mediaLabel(el) {
    var line = (tagOf(el) === "video" ? "video" : "audio") + " (";
    line += el.ended ? "ended" : el.paused ? "paused" : "playing";
    if (!isNaN(el.duration) && el.duration > 0) line += ", " + clock(el.currentTime) + " of " + clock(el.duration);
    line += el.muted ? ", muted" : ", volume " + Math.round(el.volume * 100) + "%";
    return line + ")";
  }

  function player(id) {
    var el = numbered(id);
    if (el && (tagOf(el) === "video" || tagOf(el) === "audio")) return el;
    var all = deepAll("video, audio");
    for (var i = 0; i < all.length; i++) if (!all[i].paused && !all[i].ended) return all[i];
    var best = null;
    var area = -1;
    for (var j = 0; j < all.length; j++) {
      var box = all[j].getBoundingClientRect();
      if (box.width * box.height > area) {
        area = box.width * box.height;
        best = all[j];
      }
    }
    return best;
  }

  var NO_MEDIA = "There is no video or audio on this page.";

  function media(action, value, id) {
    var el = player(id);
    if (!el) return {error: NO_MEDIA};
    var given = typeof value === "number" && isFinite(value);
    switch (action) {
      case "pause":
        el.pause();
        break;
      case "play":
        try {
          var played = el.play();
          if (played && played.catch) played.catch(function () {});
        } catch (e) {}
        break;
      case "mute":
        el.muted = true;
        break;
      case "unmute":
        el.muted = false;
        break;
      case "volume":
        if (!given) return {error: "Give the volume as a value from 0 to 100."};
        el.volume = Math.max(0, Math.min(1, value / 100));
        if (value > 0) el.muted = false;
        break;
      case "seek":
        if (!given) return {error: "Give the position as a value in seconds from the start."};
        var to = isFinite(el.duration) ? Math.min(value, el.duration) : value;
        el.currentTime = Math.max(0, to);
        break;
      default:
        return {error: "Unknown media action " + action + " (use play, pause, mute, unmute, volume or seek)."};
    }
    if (!attr(el, "data-vm")) el.setAttribute("data-vm", String(90000 + deepAll("video, audio").length));
    var box = el.getBoundingClientRect();
    var seen = box.width > 0 && box.bottom > 0 && box.top < win.innerHeight;
    return {
      ok: true,
      id: Number(attr(el, "data-vm")),
      x: seen ? box.left + box.width / 2 : null,
      y: seen ? box.top + Math.min(box.height / 2, win.innerHeight / 2) : null
    };
  }

  function mediaState(id) {
    var el = player(id);
    return el ? {label: mediaLabel(el)} : {error: NO_MEDIA};
  }

  function numberOr(text, fallback) {
    var n = parseFloat(text);
    return isFinite(n) ? n : fallback;
  }

  function volumeSlider() {
    var all = deepAll('[role="slider"], input[type="range"]');
    for (var i = 0; i < all.length; i++) {
      var el = all[i];
      var said = (nameOf(el) + " " + (typeof el.className === "string" ? el.className : "")).toLowerCase();
      if (said.indexOf("volume") < 0) continue;
      clearMark("data-vm-volume");
      clearMark("data-vm-field");
      el.setAttribute("data-vm-volume", "1");
      el.focus();
      var range = tagOf(el) === "input";
      return {
        found: true,
        focused: deepActive() === el,
        min: numberOr(range ? el.min : attr(el, "aria-valuemin"), 0),
        max: numberOr(range ? el.max : attr(el, "aria-valuemax"), 100),
        now: numberOr(range ? el.value : attr(el, "aria-valuenow"), 0)
      };
    }
    return {found: false};
  }

  function sliderValue() {
    var marked = deepAll("[data-vm-volume]");
    if (!marked.length) return {error: "gone"};
    var el = marked[0];
    if (deepActive() !== el) el.focus();
    return {now: numberOr(tagOf(el) === "input" ? el.value : attr(el, "aria-valuenow"), 0)};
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
    case "read":
      return readView(typeof args.maxChars === "number" && args.maxChars >= 0 ? Math.floor(args.maxChars) : 0);
    case "target":
      return target(args.id);
    case "jsclick": {
      var clicked = numbered(args.id);
      if (!clicked) return {error: "Element [" + args.id + "] is not on the page any more."};
      clicked.click();
      return {ok: true};
    }
    case "focus":
      return focusField(args.id, args.text);
    case "activeText":
      return activeText();
    case "refocus":
      return refocus();
    case "submit":
      return submitForm();
    case "media":
      return media(args.action, args.value, args.id);
    case "mediaState":
      return mediaState(args.id);
    case "volumeSlider":
      return volumeSlider();
    case "sliderValue":
      return sliderValue();
    default:
      return {error: "Unknown page operation " + JSON.stringify(String(op))};
  }
})
