// Memory: the learning memory's two settings, the coding agents' feature switches and the usage
// summary's savings. A value whose variable is set in the app's environment is marked: saving
// it changes the .env file, but the environment keeps winning.
import { invoke } from '../client.js';
import { el, fill, errorLine } from '../dom.js';

const SETTING_LABELS = { research_reuse: 'Reuse earlier research', summary_model: 'Summary model' };
const SETTING_ORDER = Object.keys(SETTING_LABELS);

function rank(name) {
  const at = SETTING_ORDER.indexOf(name);
  return at < 0 ? SETTING_ORDER.length : at;
}

function overriddenNote(variable) {
  return el('span', { class: 'overridden' }, ` · set by ${variable} in the environment`);
}

export function memoryPage(root) {
  const message = el('div', { class: 'message' });
  const settingsBox = el('section', { id: 'memory-settings', 'aria-label': 'Memory settings' });
  const featuresBox = el('section', { id: 'agent-features', 'aria-label': 'Agent features' });
  const usageBox = el('section', { id: 'usage', 'aria-label': 'Usage' });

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
    fill(settingsBox, el('h3', {}, 'Learning memory'), names.map((name) => [name, settings[name]]).map(([name, s]) =>
      el('label', { class: 'field', dataset: { setting: name } }, SETTING_LABELS[name] || name, ' ',
        el('select', { name, onchange: (e) => change(() => invoke('memory_set', { name, value: e.target.value }), renderSettings, () => invoke('memory_settings')) },
          s.values.map((v) => el('option', { value: v, selected: v === s.value }, v))),
        s.overridden ? overriddenNote(s.env) : null)));
  }

  function renderFeatures({ features, overridden }) {
    fill(featuresBox, el('h3', {}, 'Agent features'), features.map((f) =>
      el('label', { class: 'field switch', dataset: { feature: f.name } },
        el('input', { type: 'checkbox', name: f.name, checked: f.on,
          onchange: (e) => change(() => invoke('agent_set_feature', { name: f.name, on: e.target.checked }), renderFeatures, () => invoke('agent_features')) }),
        ' ', f.description,
        overridden.includes(f.key) ? overriddenNote(f.key) : null)));
  }

  function renderUsage(summary) {
    const line = (label, counts) => el('p', {}, `${label}: about ${Number(counts.saved_est_tokens || 0).toLocaleString('en-US')} tokens saved`,
      ` (${counts.warm_hits || 0} warm cache hits)`);
    fill(usageBox, el('h3', {}, 'Savings'), line('Today', summary.today || {}), line('In all', summary.total || {}),
      summary.total && summary.total.answered ? el('p', {}, `${summary.total.answered} lookups answered from earlier research`) : null);
  }

  fill(root, el('h2', { class: 'page-title' }, 'Memory'), message, settingsBox, featuresBox, usageBox);
  return Promise.all([
    invoke('memory_settings').then(renderSettings, (error) => fill(settingsBox, errorLine(error))),
    invoke('agent_features').then(renderFeatures, (error) => fill(featuresBox, errorLine(error))),
    invoke('usage').then(renderUsage, (error) => fill(usageBox, errorLine(error))),
  ]).then(() => { root.dataset.loaded = '1'; });
}
