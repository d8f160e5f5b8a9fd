// The console over the service's own API: every call goes to a route of the
// API document with the chosen language in Accept-Language, and every answer's
// friendly_message is shown. No framework, no build step.
'use strict';

const kStatus = ['CREATED', 'PENDING', 'APPROVED', 'REJECTED', 'TO_BE_CONFIRMED', 'CONFIRMED',
  'COMPLETED', 'TIMEOUT', 'FAILED', 'DELETING'];

// The console's own labels; the API's texts come localized in its answers.
const kLabels = {
  en: {
    title: 'qel-bff-api console', language: 'Language', document: 'API document',
    tree: 'Node tree', online: 'online', offline: 'offline', current: 'current node',
    currentNode: 'Current node', parent: 'Parent', children: 'Children', contracts: 'Contracts',
    listConnect: 'Applications to join', listSource: 'Trust asked for',
    listTarget: 'Trust asked of it', listAuditConfirmed: 'Audit: confirmed',
    listAuditUnconfirmed: 'Audit: unconfirmed', createConnect: 'Apply to join a node',
    createTrust: 'Ask a node for trust', create: 'Create', proxy: 'Proxied call', send: 'Send',
    none: 'none', id: 'id', name: 'name', state: 'state', contract: 'contract', node: 'node',
    actions: 'steps', accept: 'accept', confirm: 'confirm', reject: 'reject',
    preRemove: 'remove: start', confirmRemove: 'remove: confirm', rejectRemove: 'remove: refuse',
    remove: 'remove', checkRemove: 'can remove?', total: 'total',
    awaiting: 'Accepted here, waiting for the applicant to confirm',
  },
  'zh-Hans': {
    title: 'qel-bff-api 控制台', language: '语言', document: 'API 文档',
    tree: '节点树', online: '在线', offline: '离线', current: '当前节点',
    currentNode: '当前节点', parent: '父节点', children: '子节点', contracts: '合约',
    listConnect: '待确认的接入申请', listSource: '发起的信任', listTarget: '收到的信任',
    listAuditConfirmed: '审计：已确认', listAuditUnconfirmed: '审计：未确认',
    createConnect: '申请接入节点', createTrust: '向节点申请信任', create: '创建',
    proxy: '代理调用', send: '发送', none: '无', id: '编号', name: '名称', state: '状态',
    contract: '合约', node: '节点', actions: '操作', accept: '同意', confirm: '确认',
    reject: '拒绝', preRemove: '删除：发起', confirmRemove: '删除：确认',
    rejectRemove: '删除：拒绝', remove: '删除', checkRemove: '能否删除', total: '总数',
    awaiting: '已同意，等待申请方确认',
  },
  'zh-Hant': {
    title: 'qel-bff-api 控制台', language: '語言', document: 'API 文件',
    tree: '節點樹', online: '在線', offline: '離線', current: '當前節點',
    currentNode: '當前節點', parent: '父節點', children: '子節點', contracts: '合約',
    listConnect: '待確認的接入申請', listSource: '發起的信任', listTarget: '收到的信任',
    listAuditConfirmed: '審計：已確認', listAuditUnconfirmed: '審計：未確認',
    createConnect: '申請接入節點', createTrust: '向節點申請信任', create: '建立',
    proxy: '代理呼叫', send: '送出', none: '無', id: '編號', name: '名稱', state: '狀態',
    contract: '合約', node: '節點', actions: '操作', accept: '同意', confirm: '確認',
    reject: '拒絕', preRemove: '刪除：發起', confirmRemove: '刪除：確認',
    rejectRemove: '刪除：拒絕', remove: '刪除', checkRemove: '能否刪除', total: '總數',
    awaiting: '已同意，等待申請方確認',
  },
};

const state = {
  lang: localStorage.getItem('qel-console-lang') || 'en',
  list: 'connect/unconfirmed',
  // Public keys answered by accept, for the applicant's confirm.
  keys: {},
};

const $ = (sel) => document.querySelector(sel);
const t = (key) => kLabels[state.lang][key] || kLabels.en[key] || key;

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'onclick') e.addEventListener('click', v);
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c instanceof Node ? c : String(c ?? ''));
  return e;
}

// Shows an answer's localized text; failures stand out.
function showMessage(code, text, failed) {
  const m = $('#message');
  m.hidden = false;
  m.className = failed ? 'failure' : 'success';
  m.dataset.code = String(code);
  m.textContent = code === '' ? text : `${text} (${code})`;
}

// Calls an envelope route; returns its `data` on success, null on failure
// (the failure's friendly_message shown).
async function api(method, path, body, { quiet = false } = {}) {
  const init = { method, headers: { 'Accept-Language': state.lang } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  let text;
  try {
    res = await fetch(path, init);
    text = await res.text();
  } catch (e) {
    showMessage('', `${method} ${path}: ${e.message}`, true);
    return null;
  }
  let answer = null;
  try { answer = JSON.parse(text); } catch { /* a plain-text refusal */ }
  if (!answer || typeof answer.code !== 'number') {
    showMessage(res.status, text.trim() || res.statusText, true);
    return null;
  }
  if (answer.code !== 0) {
    showMessage(answer.code, answer.friendly_message, true);
    return null;
  }
  if (!quiet) showMessage(answer.code, answer.friendly_message, false);
  return answer.data ?? {};
}

function translate() {
  document.documentElement.lang = state.lang;
  for (const e of document.querySelectorAll('[data-t]')) e.textContent = t(e.dataset.t);
  $('#lang').value = state.lang;
}

// The tree: levels top to bottom, each node placed over its leaves.
function drawTree(nodes) {
  const svg = $('#tree');
  svg.replaceChildren();
  const byParent = {};
  const ids = new Set(nodes.map((n) => n.id));
  for (const n of nodes) {
    const p = ids.has(n.parent_node_id) ? n.parent_node_id : '';
    (byParent[p] ||= []).push(n);
  }
  const pos = {};
  let leaf = 0;
  const place = (n, depth) => {
    const kids = byParent[n.id] || [];
    kids.forEach((k) => place(k, depth + 1));
    const x = kids.length ? (pos[kids[0].id].x + pos[kids[kids.length - 1].id].x) / 2 : leaf++;
    pos[n.id] = { x, depth };
  };
  (byParent[''] || []).forEach((r) => place(r, 0));
  const dx = 120;
  const dy = 72;
  const depth = Math.max(0, ...Object.values(pos).map((p) => p.depth));
  svg.setAttribute('viewBox', `0 0 ${Math.max(1, leaf) * dx} ${(depth + 1) * dy}`);
  const ns = 'http://www.w3.org/2000/svg';
  const svgEl = (tag, attrs) => {
    const e = document.createElementNS(ns, tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    return e;
  };
  const at = (id) => ({ x: pos[id].x * dx + dx / 2, y: pos[id].depth * dy + 24 });
  for (const n of nodes) {
    if (!pos[n.parent_node_id]) continue;
    const a = at(n.parent_node_id);
    const b = at(n.id);
    svg.append(svgEl('line', { x1: a.x, y1: a.y, x2: b.x, y2: b.y, class: 'edge' }));
  }
  for (const n of nodes) {
    const p = at(n.id);
    const g = svgEl('g', {
      class: `node ${n.online_status ? 'online' : 'offline'}${n.is_current ? ' current' : ''}`,
      'data-id': n.id,
    });
    g.append(svgEl('circle', { cx: p.x, cy: p.y, r: 13 }));
    const label = svgEl('text', { x: p.x, y: p.y + 30, 'text-anchor': 'middle' });
    label.textContent = n.meta?.name ? `${n.id} (${n.meta.name})` : n.id;
    const title = svgEl('title', {});
    title.textContent = `${n.id}: ${n.online_status ? t('online') : t('offline')}`;
    g.append(label, title);
    svg.append(g);
  }
}

function statusName(s) {
  return `${kStatus[s] ?? s}`;
}

function button(action, onclick) {
  return el('button', { type: 'button', 'data-action': action, onclick }, t(action));
}

// The rows of a node view: each node with the contract that joins it.
function nodeRows(table, infos, withRemoval) {
  table.replaceChildren(el('tr', {}, el('th', {}, t('node')), el('th', {}, t('name')),
    el('th', {}, t('contract')), el('th', {}, t('state')), el('th', {}, t('actions'))));
  if (!infos.length) {
    table.append(el('tr', {}, el('td', { colspan: 5 }, t('none'))));
    return;
  }
  for (const { node, contract } of infos) {
    const id = node.id;
    const steps = el('td', {});
    if (withRemoval) {
      const step = (action, method, path) => steps.append(button(action, async () => {
        const data = await api(method, path, { node_id: id });
        if (data && action === 'checkRemove') {
          showMessage(0, `${id}: ${data.can_remove ? '✓' : '✗'}`, !data.can_remove);
        }
        refresh();
      }));
      step('checkRemove', 'POST', '/v1/node/checkremove');
      step('preRemove', 'DELETE', '/v1/node/pre');
      step('confirmRemove', 'DELETE', '/v1/node/confirm');
      step('rejectRemove', 'DELETE', '/v1/node/reject');
    }
    table.append(el('tr', { 'data-id': id }, el('td', {}, id), el('td', {}, node.meta?.name ?? ''),
      el('td', {}, contract.id), el('td', { class: 'status' }, statusName(contract.contract_status)),
      steps));
  }
}

async function loadNodes() {
  const tree = await api('GET', '/v1/nodes/tree', undefined, { quiet: true });
  if (tree) drawTree(tree.nodes || []);
  const current = await api('GET', '/v1/nodes/current?details_required=true', undefined,
    { quiet: true });
  if (current) {
    const n = current.node_detail || {};
    $('#current').replaceChildren(el('p', {}, el('strong', { id: 'current-id' }, current.node_id),
      ` ${n.meta?.name ?? ''} ${n.meta?.address ?? ''}:${n.meta?.port ?? ''}`,
      el('span', { class: `badge ${n.online_status ? 'online' : 'offline'}` },
        n.online_status ? t('online') : t('offline'))));
  }
  const parent = await api('GET', '/v2/node/parent/info', undefined, { quiet: true });
  if (parent) nodeRows($('#parent'), parent.infos || [], false);
  const children = await api('GET', '/v2/node/children/info?offset=0&limit=50', undefined,
    { quiet: true });
  if (children) nodeRows($('#children'), children.infos || [], true);
}

// The workflow steps a list offers; the backend refuses a step the
// contract's state does not allow, and the refusal's text is shown.
function contractSteps(id, connect) {
  if (connect) {
    return [
      ['accept', async () => {
        const data = await api('PUT', `/v1/contracts/${id}/accept`, { contract_id: id });
        if (data) state.keys[id] = data.public_key;
      }],
      ['confirm', () => api('PUT', `/v1/contracts/${id}/confirm`,
        { contract_id: id, public_key: state.keys[id] ?? '' })],
      ['reject', () => api('PUT', `/v1/contracts/${id}/reject`, { contract_id: id })],
    ];
  }
  const body = { contract_id: id };
  return [
    ['accept', () => api('POST', '/v1/contracts/trust/accept', body)],
    ['reject', () => api('POST', '/v1/contracts/trust/reject', body)],
    ['preRemove', () => api('DELETE', '/v1/contract/trust/pre', body)],
    ['confirmRemove', () => api('DELETE', '/v1/contract/trust/confirm', body)],
    ['rejectRemove', () => api('DELETE', '/v1/contract/trust/reject', body)],
    ['remove', () => api('DELETE', '/v1/contract/trust', body)],
  ];
}

async function loadContracts() {
  for (const b of document.querySelectorAll('#lists button')) {
    b.classList.toggle('active', b.dataset.list === state.list);
  }
  const data = await api('GET', `/v2/contract/${state.list}?offset=0&limit=50`, undefined,
    { quiet: true });
  const table = $('#contracts');
  table.dataset.list = state.list;
  if (!data) return;
  const other = state.list === 'connect/unconfirmed' ? 'source_node_name' : 'target_node_id';
  table.replaceChildren(el('caption', {}, `${t('total')}: ${data.total}`),
    el('tr', {}, el('th', {}, t('id')), el('th', {}, t('node')), el('th', {}, ''),
      el('th', {}, t('state')), el('th', {}, t('actions'))));
  for (const c of data.infos || []) {
    table.append(contractRow(c.id, c.source_node_id, c[other],
      c.contract_status, state.list === 'connect/unconfirmed'));
  }
}

function contractRow(id, source, other, status, connect) {
  const steps = el('td', {});
  for (const [action, run] of contractSteps(id, connect)) {
    steps.append(button(action, async () => { await run(); await refresh(); }));
  }
  return el('tr', { 'data-id': id }, el('td', {}, id), el('td', {}, source), el('td', {}, other ?? ''),
    el('td', { class: 'status' }, statusName(status)), steps);
}

// Connect contracts accepted from this page leave the list of unconfirmed
// ones; they stay here, with their state, until the applicant confirms.
async function loadAwaiting() {
  const table = $('#awaiting');
  const rows = [];
  for (const id of Object.keys(state.keys)) {
    const data = await api('GET', `/v1/contracts/${encodeURIComponent(id)}`, undefined, { quiet: true });
    const c = data?.contract;
    if (c) rows.push(contractRow(id, c.source_node_id, c.target_node_id, c.contract_status, true));
  }
  table.replaceChildren(...rows);
}

async function refresh() {
  await Promise.all([loadNodes(), loadContracts(), loadAwaiting()]);
}

function formValues(form) {
  return Object.fromEntries(new FormData(form).entries());
}

$('#lang').addEventListener('change', async (e) => {
  state.lang = e.target.value;
  localStorage.setItem('qel-console-lang', state.lang);
  // The last answer's text was in the former language.
  $('#message').hidden = true;
  translate();
  await refresh();
});

for (const b of document.querySelectorAll('#lists button')) {
  b.addEventListener('click', () => {
    state.list = b.dataset.list;
    loadContracts();
  });
}

$('#create-connect').addEventListener('submit', async (e) => {
  e.preventDefault();
  const v = formValues(e.target);
  const data = await api('POST', '/v1/contracts', {
    source_meta: { address: v.source_address, port: v.source_port, name: v.source_name },
    target_meta: { address: v.target_address, port: v.target_port },
  });
  if (data) state.list = 'connect/unconfirmed';
  await refresh();
});

$('#create-trust').addEventListener('submit', async (e) => {
  e.preventDefault();
  const v = formValues(e.target);
  const data = await api('POST', '/v1/contracts/trust', {
    node_id: v.node_id,
    audit_node_ids: v.audit_node_ids.split(',').map((s) => s.trim()).filter(Boolean),
    apply_message: v.apply_message,
  });
  if (data) state.list = 'trust/source';
  await refresh();
});

// The proxy answers with the remote service's own status, headers and body:
// all of it is shown as it came.
$('#proxy').addEventListener('submit', async (e) => {
  e.preventDefault();
  const v = formValues(e.target);
  const query = new URLSearchParams({
    serviceName: v.serviceName, servicePort: v.servicePort, serviceApiPath: v.serviceApiPath,
    method: v.method,
  });
  const path = `/v1/invokes/http/nodes/${encodeURIComponent(v.node_id)}?${query}`;
  const out = $('#proxy-answer');
  try {
    const res = await fetch(path, { headers: { 'Accept-Language': state.lang } });
    const text = await res.text();
    const headers = [...res.headers].map(([k, val]) => `${k}: ${val}`).join('\n');
    out.textContent = `${res.status} ${res.statusText}\n${headers}\n\n${text}`;
    try {
      const answer = JSON.parse(text);
      if (typeof answer.code === 'number') {
        showMessage(answer.code, answer.friendly_message, answer.code !== 0);
      }
    } catch { /* the remote's body is not JSON */ }
  } catch (err) {
    out.textContent = err.message;
    showMessage('', err.message, true);
  }
});

$('#proxy [name=servicePort]').value = location.port || '80';
translate();
refresh();
