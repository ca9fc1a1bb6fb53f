// Knowledge: what the learning memory holds and how agents used it, as the `knowledge` command
// returns it (the app runs an upkeep pass first, so duplicate and stale marks and topics are
// fresh). Every text in the reply was written by a person or an agent and is shown as text.
import { invoke } from '../client.js';
import { el, fill, errorLine, stored } from '../dom.js';
import { localTime, plural } from './widgets.js';

// What each trust level means, from the rule that computes it.
const LEVELS = [
  'level 0 · last graded wrong',
  'level 1 · new, or graded wrong in the last 14 days',
  'level 2 · 3 to 5 correct gradings in a row',
  'level 3 · more than 5 correct gradings in a row',
];

function count(n) {
  return Number(n || 0).toLocaleString('en-US');
}

function section(id, title, ...body) {
  return el('section', { id, class: 'knowledge-part', 'aria-label': title }, el('h3', {}, title), ...body);
}

// A term/value list; `pairs` are [label, value].
function facts(pairs, attrs = {}) {
  return el('dl', { class: 'facts', ...attrs }, pairs.flatMap(([label, value]) => [el('dt', {}, label), el('dd', {}, value)]));
}

function empty(text) {
  return el('p', { class: 'empty' }, text);
}

// "Label: text", or nothing when the reply has no text there.
function fieldLine(label, text) {
  if (text === null || text === undefined || text === '') return null;
  return el('div', { class: 'field-line' }, el('span', { class: 'label' }, `${label}: `), el('span', { class: 'value' }, text));
}

// The memory names no agent for a learning that Claude Code recorded, nor for one recorded by
// hand, and the view counts both under this name.
const UNNAMED_AGENT = 'claude';

// "name 3 · other 1", by name: the app's bridge does not keep the order of an object's keys.
// `word` gives the name people read.
function tally(map, word = (name) => name) {
  const entries = Object.entries(map || {}).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
  return entries.length ? entries.map(([name, n]) => `${word(name)} ${count(n)}`).join(' · ') : 'none';
}

function agentWord(name) {
  return name === UNNAMED_AGENT ? 'Claude Code or by hand' : name;
}

function totalsPart(view) {
  const t = view.totals || {};
  return section('knowledge-totals', 'Totals',
    el('p', { class: 'headline' }, plural(t.learnings, 'learning'),
      view.since ? ` since ${localTime(view.since)}` : ''),
    facts([
      ['Kinds', tally(t.kinds)],
      ['Recorded through', tally(t.agents, agentWord)],
      ['Projects', count(t.projects)],
      ['Topics', count(t.topics)],
      ['Shared with the team', count(t.team)],
      ['From the team', count(t.from_team)],
      ['Stale', count(t.stale)],
      ['Duplicates (not counted above)', count(t.duplicates)],
    ]));
}

function topPart(view) {
  const top = view.top || [];
  return section('knowledge-top', 'Most used learnings',
    top.length ? el('ol', { class: 'top' }, top.map((item) =>
      el('li', { class: 'top-item', dataset: { kind: item.kind } },
        el('span', { class: 'text' }, item.text),
        el('span', { class: 'meta' }, ` · ${item.kind} · used ${plural(item.uses, 'time')}`))))
      : empty('No learning has been handed to an agent yet.'));
}

// A bar as long against its track as `n` is against `most`; the count beside it says the number,
// so the bar is left out of what a screen reader reads.
function bar(n, most) {
  const filled = el('span', { class: 'bar' });
  filled.style.width = `${(100 * n) / most}%`;
  return el('span', { class: 'bar-track', 'aria-hidden': 'true' }, filled);
}

// The weeks from the first that added a learning; the quiet weeks before it are told in a line.
function growthPart(view) {
  const all = view.growth || [];
  const first = all.findIndex((w) => Number(w.added) > 0);
  const weeks = first < 0 ? [] : all.slice(first);
  const most = Math.max(1, ...weeks.map((w) => Number(w.added) || 0));
  const quiet = first < 0 ? all.length : first;
  return section('knowledge-growth', 'Weekly growth',
    quiet ? el('p', { class: 'meta' }, weeks.length ? `Nothing was added in the ${plural(quiet, 'week')} before.`
      : `Nothing was added in the last ${plural(quiet, 'week')}.`) : null,
    weeks.length === 0 ? null : el('table', { class: 'growth' },
      el('thead', {}, el('tr', {}, el('th', {}, 'Week of'), el('th', {}, 'Added'), el('th', {}, ''), el('th', {}, 'Total'))),
      el('tbody', {}, weeks.map((w) => el('tr', { dataset: { week: w.week } },
        el('td', {}, w.week), el('td', { class: 'num' }, count(w.added)),
        el('td', {}, bar(Number(w.added) || 0, most)),
        el('td', { class: 'num' }, count(w.total)))))));
}

function reusePart(view) {
  const r = view.reuse || {};
  return section('knowledge-reuse', 'Reuse',
    facts([
      ['Learnings handed to agents', `${plural(r.learning_uses, 'time')}, ${plural(r.learnings_used, 'learning')} in all`],
      ['Research kept', count(r.research)],
      ['Research offered', plural(r.research_offers, 'time')],
      ['Web searches skipped', count(r.searches_skipped)],
      ['Looked up again after a search was stopped', plural(r.searched_again, 'time')],
    ]));
}

function trustPart(view) {
  const trust = view.trust || {};
  const g = view.grades || {};
  const row = (label, counts) => el('tr', {}, el('th', { scope: 'row' }, label),
    [0, 1, 2, 3].map((i) => el('td', { class: 'num' }, count((counts || [])[i]))));
  return section('knowledge-trust', 'Trust and grades',
    el('table', { class: 'trust' },
      el('thead', {}, el('tr', {}, el('th', {}, ''), [0, 1, 2, 3].map((i) => el('th', { title: LEVELS[i] }, `Level ${i}`)))),
      el('tbody', {}, row('Learnings', trust.learnings), row('Research', trust.research))),
    el('ul', { class: 'levels' }, LEVELS.map((text) => el('li', {}, text))),
    facts([
      ['Gradings', `${count(g.correct)} correct · ${count(g.partial)} partial · ${count(g.wrong)} wrong`],
      ['Learnings kept from the team because they looked like secrets', count(view.shares_refused)],
    ]));
}

function correctionsPart(view) {
  const list = view.corrections || [];
  return section('knowledge-corrections', 'Graded wrong',
    list.length ? el('ul', { class: 'corrections' }, list.map((c) =>
      el('li', { class: 'correction' },
        el('div', { class: 'text' }, c.text),
        el('div', { class: 'meta' }, `${c.kind} · level ${c.level} · ${localTime(c.at)} · `, el('span', { class: 'signal' }, c.signal)))))
      : empty('No learning was graded wrong.'));
}

function guidancePart(view) {
  const g = view.guidance || {};
  const items = g.items || [];
  return section('knowledge-guidance', 'Your guidance',
    el('p', { class: 'headline' }, `${plural(g.total, 'piece')} of guidance, ${count(g.confirmed)} confirmed`,
      items.length < Number(g.total || 0) ? ` (the first ${items.length} shown)` : ''),
    items.length ? el('ul', { class: 'guidance' }, items.map((item) =>
      el('li', { class: 'guidance-item', dataset: { confirmed: String(Boolean(item.confirmed)) } },
        el('div', { class: 'text' }, item.text),
        el('div', { class: 'meta' }, [item.confirmed ? 'confirmed' : 'not confirmed yet', `level ${item.level}`,
          `used ${plural(item.uses, 'time')}`, localTime(item.created_at)].join(' · ')))))
      : empty('You have not given the agents any guidance yet.'));
}

function procedurePart(view) {
  const list = view.procedures || [];
  return section('knowledge-procedures', 'Procedures',
    list.length ? el('ul', { class: 'procedures' }, list.map((p) =>
      el('li', { class: 'procedure' },
        el('div', { class: 'text' }, p.text),
        fieldLine('Request', p.request), fieldLine('What failed', p.failed), fieldLine('Error', p.error),
        (p.steps || []).length ? el('ol', { class: 'steps' }, p.steps.map((s) => el('li', {}, s))) : null,
        fieldLine('Check', p.verify),
        el('div', { class: 'meta' }, [p.project ?? 'no project', `level ${p.level}`, `used ${plural(p.uses, 'time')}`,
          localTime(p.created_at)].join(' · ')))))
      : empty('No procedure has been kept.'));
}

// The graph as a list: each project with its topics, the learnings under them (most used first)
// and its newest research.
function graphPart(view) {
  const graph = view.graph || {};
  const nodes = graph.nodes || [];
  const targets = new Map();
  for (const e of graph.edges || []) {
    if (!targets.has(e.source)) targets.set(e.source, []);
    targets.get(e.source).push(e.target);
  }
  const projects = nodes.filter((n) => n.type === 'project');
  if (!projects.length) return section('knowledge-graph', 'Learnings and research by project', empty('No learnings or research yet.'));
  const under = new Map(projects.map((p) => [p.id, { topics: new Map(), loose: [], research: [] }]));
  const topicOf = new Map();
  for (const n of nodes) {
    if (n.type !== 'topic') continue;
    for (const t of targets.get(n.id) || []) if (under.has(t)) { under.get(t).topics.set(n.id, { node: n, learnings: [] }); topicOf.set(n.id, t); }
  }
  for (const n of nodes) {
    if (n.type !== 'learning' && n.type !== 'research') continue;
    for (const t of targets.get(n.id) || []) {
      if (topicOf.has(t)) under.get(topicOf.get(t)).topics.get(t).learnings.push(n);
      else if (under.has(t)) (n.type === 'research' ? under.get(t).research : under.get(t).loose).push(n);
    }
  }
  return section('knowledge-graph', 'Learnings and research by project',
    projects.map((p) => {
      const u = under.get(p.id);
      return el('details', { class: 'project', open: true, dataset: { project: p.label } },
        el('summary', {}, p.label),
        [...u.topics.values()].map((t) => el('div', { class: 'topic', dataset: { topic: t.node.label } },
          el('h4', {}, `Topic: ${t.node.label}`), learningList(t.learnings))),
        u.loose.length ? el('div', { class: 'topic loose' }, u.topics.size ? el('h4', {}, 'No topic') : null, learningList(u.loose)) : null,
        u.research.length ? el('div', { class: 'research' }, el('h4', {}, 'Research'),
          el('ul', {}, u.research.map(researchItem))) : null);
    }));
}

function learningList(list) {
  return el('ul', { class: 'learnings' }, list.map((n) => el('li', { class: 'learning', dataset: { kind: n.kind } },
    el('details', {},
      el('summary', {}, el('span', { class: 'name' }, n.label),
        el('span', { class: 'meta' }, ` · ${n.kind} · used ${plural(n.uses, 'time')}`),
        n.stale !== null && n.stale !== undefined ? el('span', { class: 'stale' }, ` · stale: ${n.stale}`) : null),
      el('div', { class: 'text' }, n.text),
      fieldLine('Why', n.why), fieldLine('Instead', n.instead),
      el('div', { class: 'meta' }, 'by ', stored(n.author), n.agent && n.agent !== UNNAMED_AGENT ? [' through ', stored(n.agent)] : null,
        ' · ', [n.team ? 'shared with the team' : 'private', n.from_team ? 'from the team' : 'made here', localTime(n.created_at)].join(' · '))))));
}

function researchItem(n) {
  return el('li', { class: 'research-item' },
    el('details', {},
      el('summary', {}, el('span', { class: 'name' }, n.label), el('span', { class: 'meta' }, ` · used ${plural(n.uses, 'time')} · level ${n.level}`)),
      el('div', { class: 'text' }, n.text),
      (n.sources || []).length ? [el('div', { class: 'label' }, 'Sources:'), el('ul', { class: 'sources' }, n.sources.map((s) => el('li', {}, s)))] : null,
      el('div', { class: 'meta' }, localTime(n.created_at))));
}

// Nothing learned, graded, served or refused: every part would be zeros.
function blank(view) {
  const numbers = [view.totals?.learnings, view.shares_refused, ...Object.values(view.reuse || {}),
    ...Object.values(view.grades || {}), view.guidance?.total];
  return numbers.every((n) => !Number(n)) && !(view.graph?.nodes || []).length;
}

function render(view) {
  if (blank(view))
    return el('p', { class: 'empty', id: 'knowledge-empty' },
      'The memory holds no learnings yet. What agents learn as they work will show here.');
  return [
    totalsPart(view), topPart(view), growthPart(view), reusePart(view), trustPart(view), correctionsPart(view),
    guidancePart(view), procedurePart(view), graphPart(view),
  ];
}

export function knowledgePage(root) {
  const body = el('div', { id: 'knowledge', 'aria-busy': 'true' }, el('p', { class: 'busy' }, 'Reading the memory…'));
  const refresh = el('button', { type: 'button', id: 'knowledge-refresh', onclick: () => load() }, 'Refresh');

  async function load() {
    refresh.disabled = true;
    body.setAttribute('aria-busy', 'true');
    try {
      fill(body, render(await invoke('knowledge')));
    } catch (error) {
      fill(body, errorLine(error));
    } finally {
      refresh.disabled = false;
      body.removeAttribute('aria-busy');
    }
  }

  fill(root, el('div', { class: 'row' }, el('h2', { class: 'page-title' }, 'Knowledge'), refresh), body);
  return load().then(() => { root.dataset.loaded = '1'; });
}
