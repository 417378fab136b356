// The server status as the page shows it. The document is signed, but its texts are still free
// text from outside the launcher: each one is cleaned and bounded here before the view draws it,
// and no more news items than the column shows are ever looked at. No DOM here.

import { textsFor } from './texts.js';

// The launcher keeps messages to 160 characters and the first three news items; the page holds to
// the same bounds whatever it is given. A date is a few words at most, a title one line's worth.
export const LIMITS = Object.freeze({ message: 160, date: 40, title: 200, news: 3 });

const ELLIPSIS = '\u2026';

// What a code point becomes on the page: itself, a space (a line or tab break separates words),
// '' (a control that would hide, move or reverse text), or U+FFFD (half a surrogate pair).
function shownAs(cp, ch) {
  if ((cp >= 0x09 && cp <= 0x0d) || cp === 0x85 || cp === 0x2028 || cp === 0x2029) return ' ';
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return '';
  // Embeddings and overrides (U+202A-U+202E) and isolates (U+2066-U+2069): the view isolates each
  // text itself, and a text must not reach past its own end.
  if ((cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069)) return '';
  if (cp >= 0xd800 && cp <= 0xdfff) return '\ufffd';
  return ch;
}

/**
 * A server text as shown: controls dropped, breaks turned to spaces, trimmed, and at most `max`
 * code points (counted as the launcher counts, never splitting a surrogate pair), the last of them
 * an ellipsis when cut. Anything but a string is no text. Reading stops just past the bound.
 */
export function serverText(value, max) {
  if (typeof value !== 'string') return '';
  const kept = [];
  let cut = false;
  for (const ch of value) {
    const shown = shownAs(ch.codePointAt(0), ch);
    if (shown === '' || (shown === ' ' && kept.length === 0)) continue;
    if (kept.length === max) {
      cut = true;
      break;
    }
    kept.push(shown);
  }
  if (!cut) return kept.join('').trimEnd();
  return kept.slice(0, max - 1).join('').trimEnd() + ELLIPSIS;
}

// Whitespace (Unicode's too), controls and the bidi controls: a browser would quietly drop or
// encode them while parsing, so the address opened would not be the one written.
const NOT_IN_LINK = /[\s\u0000-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]/u;

/**
 * Whether the launcher opens this news link: an absolute https address with a host, written out
 * as one (the launcher checks the literal "https://" prefix; `https:host` would parse here).
 */
export function isOpenableLink(url) {
  if (typeof url !== 'string' || !url.startsWith('https://') || NOT_IN_LINK.test(url)) return false;
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  return parsed.protocol === 'https:' && parsed.hostname !== '';
}

const PILL_STATES = ['online', 'maintenance', 'offline'];

/** The status column, or null when there is nothing to show. */
export function statusView(status, lang) {
  if (!status || typeof status !== 'object') return null;
  const t = textsFor(lang);
  const state = typeof status.state === 'string' ? status.state : '';
  const message = serverText(lang === 'en' ? status.messageEn : status.messageRo, LIMITS.message);
  // Only the items shown are read: a list of any length costs the same.
  const items = Array.isArray(status.news) ? status.news.slice(0, LIMITS.news) : [];
  if (!state && !message && items.length === 0) return null;
  // A status without a state says nothing about the server, so no pill claims it is offline; an
  // unknown state reads as offline.
  const pillState = PILL_STATES.includes(state) ? state : 'offline';
  return {
    pill: state ? { state: pillState, text: t[pillState] } : null,
    message,
    news: items.map((item, index) => {
      const fields = item && typeof item === 'object' ? item : {};
      return {
        index,
        date: serverText(fields.date, LIMITS.date),
        title: serverText(lang === 'en' ? fields.titleEn : fields.titleRo, LIMITS.title),
        enabled: isOpenableLink(fields.url),
      };
    }),
  };
}

/**
 * `statusView` remembered for the last status object and language. The page redraws on every
 * progress event while the status arrives once, so each redraw returns the same view and the view
 * compares references. The controller replaces the status object; it never changes one in place.
 */
export function rememberedStatusView() {
  let lastStatus;
  let lastLang;
  let lastView = null;
  return (status, lang) => {
    if (status !== lastStatus || lang !== lastLang) {
      lastView = statusView(status, lang);
      lastStatus = status;
      lastLang = lang;
    }
    return lastView;
  };
}
