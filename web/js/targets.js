// Scan targets beyond the local segment: addresses, ranges ("10.0.2.10-10.0.2.90") and CIDR
// blocks ("10.0.2.0/24"), one per line, checked here with the application's own rules so a
// bad line is named at the field, kept in the settings file, and scanned beside the broadcast.
import { signal } from '@preact/signals';

// The most addresses one scan probes, over all its targets together.
export const MAX_TARGET_ADDRESSES = 4096;

// Exactly four decimal parts of 0-255 without leading zeros; the address as a number.
function dottedQuad(text) {
  const parts = text.split('.');
  if (parts.length !== 4) return null;
  let n = 0;
  for (const p of parts) {
    if (!/^(0|[1-9][0-9]{0,2})$/.test(p) || Number(p) > 255) return null;
    n = n * 256 + Number(p);
  }
  return n;
}

// One target's first address and how many it covers, or its problem as
// { key, params } (an i18n key of the targets.* texts).
export function targetSpan(raw) {
  const text = String(raw).trim();
  const slash = text.indexOf('/');
  if (slash >= 0) {
    const base = dottedQuad(text.slice(0, slash));
    const bitsText = text.slice(slash + 1);
    const bits = /^[0-9]{1,2}$/.test(bitsText) ? Number(bitsText) : -1;
    if (base === null || bits < 0 || bits > 32) return { problem: { key: 'targets.not_target' } };
    const count = 2 ** (32 - bits);
    return { first: base - (base % count), count };
  }
  const dash = text.indexOf('-');
  if (dash >= 0) {
    const first = dottedQuad(text.slice(0, dash).trim());
    const last = dottedQuad(text.slice(dash + 1).trim());
    if (first === null || last === null) return { problem: { key: 'targets.not_target' } };
    if (last < first) return { problem: { key: 'targets.reversed' } };
    return { first, count: last - first + 1 };
  }
  const address = dottedQuad(text);
  if (address === null) return { problem: { key: 'targets.not_target' } };
  return { first: address, count: 1 };
}

// A target as it is kept and shown: blanks around it and around a range's dash removed.
export function tidyTarget(raw) {
  const text = String(raw).trim();
  const dash = text.indexOf('-');
  return dash < 0 ? text : `${text.slice(0, dash).trim()}-${text.slice(dash + 1).trim()}`;
}

// The lines of the editor as targets, with a problem per bad line ({ line (1-based), text,
// key, params }) and the number of distinct addresses covered. Blank lines are passed over.
export function checkTargets(text) {
  const targets = [];
  const problems = [];
  const spans = [];
  String(text).split(/\r?\n/).forEach((line, i) => {
    const tidy = tidyTarget(line);
    if (!tidy) return;
    const span = targetSpan(tidy);
    if (span.problem) {
      problems.push({ line: i + 1, text: tidy, ...span.problem });
    } else if (span.count > MAX_TARGET_ADDRESSES) {
      problems.push({ line: i + 1, text: tidy, key: 'targets.too_large',
        params: { count: span.count, limit: MAX_TARGET_ADDRESSES } });
    } else {
      spans.push(span);
    }
    targets.push(tidy);
  });
  // Overlapping targets count once: merge the spans before adding them up.
  spans.sort((a, b) => a.first - b.first);
  let addresses = 0;
  let end = -1; // one past the last address counted
  for (const s of spans) {
    const from = Math.max(s.first, end);
    const to = s.first + s.count;
    if (to > from) addresses += to - from;
    end = Math.max(end, to);
  }
  if (!problems.length && addresses > MAX_TARGET_ADDRESSES) {
    problems.push({ line: 0, text: '', key: 'targets.total_too_large',
      params: { count: addresses, limit: MAX_TARGET_ADDRESSES } });
  }
  return { targets, problems, addresses };
}

// The stored targets and their editor: loaded with the page, saved on request, scanned
// beside every broadcast scan.
export function createTargets(call) {
  const targets = signal([]);
  // { error } of the last save that failed, or { saved: n } after one that worked.
  const saveResult = signal(null);
  const saving = signal(false);

  async function load() {
    const r = await call('get_scan_targets').catch(() => null);
    if (r?.success && Array.isArray(r.targets)) targets.value = r.targets;
  }

  async function save(text) {
    const checked = checkTargets(text);
    if (checked.problems.length) return false;
    saving.value = true;
    try {
      const r = await call('set_scan_targets', checked.targets)
        .catch((e) => ({ success: false, error: e.message }));
      if (r.success) {
        targets.value = r.targets;
        saveResult.value = { saved: r.addresses };
      } else {
        saveResult.value = { error: r.error };
      }
      return !!r.success;
    } finally {
      saving.value = false;
    }
  }

  // The units at the stored targets; nothing to scan gives an empty list at once.
  function scan(seconds) {
    const list = targets.value;
    if (!list.length) return Promise.resolve([]);
    return call('discover_targets', list, seconds);
  }

  return { targets, saveResult, saving, load, save, scan };
}
