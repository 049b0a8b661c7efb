/*
 * Holds four JavaScript sources as raw string literals and a function that inserts them as inline
 * script elements into an HTML document. The first script builds window.ombrelHost. It keeps a
 * WebSocket to /ipc, queues messages sent while disconnected, matches replies to pending promises
 * by id and registers every event's handler set again on each reconnect. The later three scripts
 * use its hidden _request to add window, opener and clipboard calls, and the last one freezes the
 * object, so the order of kParts matters. Insertion points are found in a lowercased copy, and the
 * original bytes are copied around them.
 */
#include "shell/host_script.h"

#include <algorithm>
#include <cctype>

namespace ombrel::shell {
namespace {

// The connection to the client and the two calls every other part builds on.
constexpr std::string_view kIpcPart = R"js((() => {
  'use strict';
  if (window.ombrelHost) return;
  const pending = new Map();
  const handlers = new Map();
  const queue = [];
  let ws = null;
  let nextId = 1;
  let retry = 0;

  // A lone surrogate has no UTF-8 form: JSON.stringify writes it as a \udxxx escape, which
  // the client's reader refuses. It goes as U+FFFD instead, as a well-formed string carries it.
  const wellFormed = (json) => json.replace(/\\(?:u(d[89a-f][0-9a-f]{2})|[^])/g, (m, lone) => (lone ? '\\ufffd' : m));

  function send(msg) {
    const text = wellFormed(JSON.stringify(msg));
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(text);
    else queue.push(text);
  }

  function request(op, fields) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      send(Object.assign({ id, op }, fields || {}));
    });
  }

  function connect() {
    ws = new WebSocket('ws://' + location.host + '/ipc');
    ws.onopen = () => {
      retry = 0;
      const waiting = queue.splice(0);
      for (const event of handlers.keys()) waiting.unshift(JSON.stringify({ id: nextId++, op: 'listen', event }));
      for (const text of waiting) ws.send(text);
      host._connected();
      // The page asks for what it missed while the connection was down.
      window.dispatchEvent(new Event('ombrel-connected'));
    };
    ws.onmessage = (m) => {
      let msg;
      try { msg = JSON.parse(m.data); } catch (e) { return; }
      if (typeof msg.event === 'string') {
        const set = handlers.get(msg.event);
        if (!set) return;
        for (const handler of Array.from(set)) {
          try { handler({ event: msg.event, payload: msg.payload }); } catch (e) { setTimeout(() => { throw e; }); }
        }
        return;
      }
      const p = pending.get(msg.id);
      if (!p) return;
      pending.delete(msg.id);
      if (msg.ok) p.resolve(msg.value === undefined ? null : msg.value);
      else p.reject(msg.error);
    };
    ws.onclose = () => {
      for (const p of pending.values()) p.reject('connection closed');
      pending.clear();
      setTimeout(connect, Math.min(2000, 50 * 2 ** retry++));
    };
  }

  const host = {
    invoke(name, args) {
      return request('invoke', { name: String(name), args: args === undefined ? {} : args });
    },
    async listen(event, handler) {
      event = String(event);
      let set = handlers.get(event);
      const first = !set;
      if (first) handlers.set(event, (set = new Set()));
      const entry = (e) => handler(e);
      set.add(entry);
      if (first) await request('listen', { event });
      return () => {
        const s = handlers.get(event);
        if (!s || !s.delete(entry) || s.size) return;
        handlers.delete(event);
        request('unlisten', { event }).catch(() => {});
      };
    },
  };
  Object.defineProperty(host, '_request', { value: request });
  Object.defineProperty(host, '_connected', { value: () => {}, writable: true });
  Object.defineProperty(window, 'ombrelHost', { value: host, enumerable: true });
  connect();
})();
)js";

// The page's own window; the page also tells the client when it is hidden or shown.
constexpr std::string_view kWindowPart = R"js((() => {
  'use strict';
  const request = window.ombrelHost._request;
  const report = () => request('window.visibility', { visible: document.visibilityState === 'visible' }).catch(() => {});
  window.ombrelHost._connected = report;
  document.addEventListener('visibilitychange', report);
  window.ombrelHost.window = Object.freeze({
    minimize: () => request('window.minimize'),
    toggleMaximize: () => request('window.toggleMaximize'),
    startDragging: () => request('window.startDragging'),
    isVisible: () => request('window.isVisible'),
  });
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute('data-ombrel-drag-region')) return;
    e.preventDefault();
    (e.detail === 2 ? request('window.toggleMaximize') : request('window.startDragging')).catch(() => {});
  });
})();
)js";

// Links open in the system's browser; the client checks the address whatever is sent.
constexpr std::string_view kOpenerPart = R"js((() => {
  'use strict';
  const request = window.ombrelHost._request;
  window.ombrelHost.openUrl = (url) => request('opener.openUrl', { url: String(url) });
})();
)js";

// Clipboard text; the host object is complete after this part.
constexpr std::string_view kClipboardPart = R"js((() => {
  'use strict';
  const host = window.ombrelHost;
  const request = host._request;
  host.clipboard = Object.freeze({
    readText: () => request('clipboard.readText'),
    writeText: (text) => request('clipboard.writeText', { text: String(text) }),
  });
  Object.freeze(host);
})();
)js";

// Both host_script_parts and inject_host_script read this one array, so the scripts reported and
// the scripts inserted are the same.
const std::array<std::string_view, 4> kParts{kIpcPart, kWindowPart, kOpenerPart, kClipboardPart};

std::string lower(std::string_view text) {
    // Lowercasing byte by byte keeps the length, so offsets found in the copy index the original
    // html directly.
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The offset just after the end of a tag that starts with `name` at a tag-name boundary.
std::size_t after_tag(const std::string& lower_html, std::string_view name) {
    // For "<html><head>" and "<head", the match at 6 is followed at 11 by '>', so the result is
    // 12; a match inside "<header>" is followed by 'e' and is skipped.
    std::size_t at = 0;
    while ((at = lower_html.find(name, at)) != std::string::npos) {
        std::size_t next = at + name.size();
        // A match at the very end of the text has nothing after it and does not count.
        if (next < lower_html.size() &&
            (lower_html[next] == '>' || std::isspace(static_cast<unsigned char>(lower_html[next])))) {
            std::size_t close = lower_html.find('>', next);
            // A tag that is never closed gives npos, which sends the caller to its fallbacks.
            return close == std::string::npos ? std::string::npos : close + 1;
        }
        // Searching again from past this match finds each later occurrence once.
        at = next;
    }
    return std::string::npos;
}

}  // namespace

const std::array<std::string_view, 4>& host_script_parts() {
    return kParts;
}

std::string inject_host_script(std::string_view html) {
    std::string scripts;
    for (std::string_view part : kParts) {
        scripts += "<script>";
        scripts += part;
        scripts += "</script>";
    }
    std::string low = lower(html);
    std::size_t at = after_tag(low, "<head");
    if (at == std::string::npos) {
        // With no head, the scripts go straight before the first script tag, so they still run
        // before the page's own scripts.
        at = low.find("<script");
        if (at == std::string::npos) {
            at = 0;
            std::size_t start = low.find_first_not_of(" \t\r\n\f");
            // The 9 bytes of "<!doctype" are compared after any leading whitespace, so "
            // <!DOCTYPE html><p>" puts the scripts right after the declaration's '>'.
            if (start != std::string::npos && low.compare(start, 9, "<!doctype") == 0) {
                std::size_t close = low.find('>', start);
                if (close != std::string::npos) at = close + 1;
            }
        }
    }
    // The original html is copied, so the page keeps its own letter case.
    std::string out(html.substr(0, at));
    out += scripts;
    out += html.substr(at);
    return out;
}

}  // namespace ombrel::shell
