// Memory: the learning memory's two settings, the coding agents' feature switches, and the usage
// summary: the savings, and what the agents used (in all, today, per day and per tab). A value whose variable is set in the app's environment is marked: saving
// it changes the .env file, but the environment keeps winning.
import { invoke } from '../client.js';
import { el, fill, errorLine } from '../dom.js';
import { plural } from './widgets.js';

const SETTING_LABELS = { research_reuse: 'Reuse earlier research', summary_model: 'Summary model' };
const SETTING_ORDER = Object.keys(SETTING_LABELS);

function rank(name) {
  const at = SETTING_ORDER.indexOf(name);
  return at < 0 ? SETTING_ORDER.length : at;
}

const USAGE_COLUMNS = [
  ['Requests', (c) => `${number(c.requests)}${c.subagent_requests ? ` (${number(c.subagent_requests)} by subagents)` : ''}`],
  ['Prompts', (c) => number(c.prompts)],
  ['Requests per prompt', (c) => String(c.per_prompt ?? 0)],
  ['Context tokens', (c) => number(c.context)],
  ['From cache', (c) => `${c.cache_pct ?? 0}%`],
  ['Cache misses', (c) => `${number(c.misses)} (${number(c.cold_misses)} cold, ${number(c.idle_misses)} after a pause)`],
  ['Lookups answered from research', (c) => number(c.skipped)],
  ['Other tool calls refused', (c) => number(c.denied)],
  ['Tried again after a refusal', (c) => number(c.retried)],
  ['Memory summaries', (c) => `${number(c.summaries)} (${number(c.summary_tokens)} tokens)`],
  ['Active time', (c) => duration(c.active_secs)],
];

function number(n) {
  return Number(n || 0).toLocaleString('en-US');
}

function duration(seconds) {
  const minutes = Math.floor(Number(seconds || 0) / 60);
  return minutes >= 60 ? `${Math.floor(minutes / 60)} h ${minutes % 60} min` : `${minutes} min`;
}

// One table row per counts object: its label, then the columns above.
function usageTable(rows) {
  return el('table', { class: 'usage-table' },
    el('thead', {}, el('tr', {}, el('th', {}, ''), USAGE_COLUMNS.map(([label]) => el('th', {}, label)))),
    el('tbody', {}, rows.map(([label, counts]) => el('tr', {}, el('th', { scope: 'row' }, label),
      USAGE_COLUMNS.map(([, value]) => el('td', {}, value(counts || {})))))));
}

// The same, turned: one row per measure, one column per counts object.
function usageColumns(columns) {
  return el('table', { class: 'usage-table' },
    el('thead', {}, el('tr', {}, el('th', {}, ''), columns.map(([label]) => el('th', {}, label)))),
    el('tbody', {}, USAGE_COLUMNS.map(([measure, value]) => el('tr', {}, el('th', { scope: 'row' }, measure),
      columns.map(([, counts]) => el('td', {}, value(counts || {})))))));
}

function overriddenNote(variable) {
  return el('span', { class: 'overridden' }, ` · set by ${variable} in the environment`);
}

export function memoryPage(root) {
  const message = el('div', { class: 'message' });
  const settingsBox = el('section', { id: 'memory-settings', class: 'card', 'aria-label': 'Memory settings' });
  const featuresBox = el('section', { id: 'agent-features', class: 'card', 'aria-label': 'Agent features' });
  const usageBox = el('section', { id: 'usage', class: 'card', 'aria-label': 'Usage' });
  const countsBox = el('section', { id: 'usage-counts', class: 'card', 'aria-label': 'Agent usage' });

  // A refused change shows its error, and the section is read again so no control keeps a
  // value that was not saved.
  async function change(work, render, reread) {
    fill(message);
    try {
      render(await work());
    } catch (error) {
      fill(message, errorLine(error));
      reread().then(render, () => {});
    }
  }

  function renderSettings(settings) {
    const names = Object.keys(settings).sort((a, b) => rank(a) - rank(b));
    fill(settingsBox, el('h3', {}, 'Learning memory'), el('div', { class: 'form-grid' }, names.map((name) => [name, settings[name]]).map(([name, s]) =>
      el('label', { class: 'field', dataset: { setting: name } }, el('span', { class: 'label' }, SETTING_LABELS[name] || name),
        el('span', { class: 'control' },
          el('select', { name, onchange: (e) => change(() => invoke('memory_set', { name, value: e.target.value }), renderSettings, () => invoke('memory_settings')) },
            s.values.map((v) => el('option', { value: v, selected: v === s.value }, v))),
          s.overridden ? el('span', { class: 'hint' }, overriddenNote(s.env)) : null)))));
  }

  function renderFeatures({ features, overridden }) {
    fill(featuresBox, el('h3', {}, 'Agent features'), features.map((f) =>
      el('label', { class: 'field switch', dataset: { feature: f.name } },
        el('input', { type: 'checkbox', name: f.name, checked: f.on,
          onchange: (e) => change(() => invoke('agent_set_feature', { name: f.name, on: e.target.checked }), renderFeatures, () => invoke('agent_features')) }),
        el('span', {}, f.description, overridden.includes(f.key) ? overriddenNote(f.key) : null))));
  }

  function renderUsage(summary) {
    const line = (label, counts) => el('p', {}, `${label}: about ${plural(counts.saved_est_tokens, 'token')} saved`,
      ` (${plural(counts.warm_hits, 'warm cache hit')})`);
    fill(usageBox, el('h3', {}, 'Savings'), line('Today', summary.today || {}), line('In all', summary.total || {}),
      summary.total && summary.total.answered ? el('p', {}, `${plural(summary.total.answered, 'lookup')} answered from earlier research`) : null);
    const days = summary.days || [];
    const tabs = summary.tabs || [];
    fill(countsBox, el('h3', {}, 'Agent usage'),
      usageColumns([['Today', summary.today], ['In all', summary.total]]),
      summary.total && summary.total.short_cache_default === false
        ? el('p', { class: 'meta' }, 'Warm cache hits are counted only when Claude Code runs on API-key or cloud-provider credentials.') : null,
      days.length ? el('details', { class: 'usage-days' }, el('summary', {}, 'By day'),
        usageTable(days.map((d) => [d.day, d]))) : null,
      tabs.length ? el('details', { class: 'usage-tabs' }, el('summary', {}, 'Largest tabs by context'),
        usageTable(tabs.map((t) => [`${t.day} ${t.tab} ${t.project}`, t]))) : null);
  }

  fill(root, el('h2', { class: 'page-title' }, 'Memory'), message,
    el('div', { id: 'memory-parts' }, settingsBox, featuresBox, usageBox, countsBox));
  return Promise.all([
    invoke('memory_settings').then(renderSettings, (error) => fill(settingsBox, errorLine(error))),
    invoke('agent_features').then(renderFeatures, (error) => fill(featuresBox, errorLine(error))),
    invoke('usage').then(renderUsage, (error) => fill(usageBox, errorLine(error))),
  ]).then(() => { root.dataset.loaded = '1'; });
}
