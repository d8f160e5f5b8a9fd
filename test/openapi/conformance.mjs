// Live conformance of the service against docs/openapi.json: every documented
// operation gets at least one request that succeeds and one that fails, sent
// through Prism's validating proxy, which checks each answer (status, headers,
// body) against the document. A response violation, a case that does not end
// as it should, or an operation without both cases fails the run.
//
// The upload probe answers the bare text `ok` under Content-Type
// application/json, which Prism's proxy cannot parse; its answers are checked
// here instead, with Ajv (JSON Schema 2020-12) against the same document.
//
// node conformance.mjs DOC PRISM_URL SERVICE_URL CONTROL_URL
// (scripts/conformance.sh starts the dev backend, the service and Prism.)
import { readFileSync } from 'node:fs';
import http from 'node:http';
import Ajv2020 from 'ajv/dist/2020.js';

const [docPath, prism, service, control] = process.argv.slice(2);
const doc = JSON.parse(readFileSync(docPath, 'utf8'));
const servicePort = new URL(service).port;

const failures = [];
const seen = new Map(); // operationId -> {success, failure}
let sent = 0;

// The path template a path matches, literal segments first (as the router
// matches: /v1/invokes/http/nodes/batch is not a node id).
function templateOf(path) {
  const params = (t) => (t.match(/\{/g) || []).length;
  return Object.keys(doc.paths).sort((a, b) => params(a) - params(b)).find((t) =>
    new RegExp('^' + t.replace(/\{[^}]+\}/g, '[^/]+') + '$').test(path));
}

function operationOf(method, path) {
  const template = templateOf(path);
  return template ? doc.paths[template][method.toLowerCase()]?.operationId ?? null : null;
}

async function controlCall(method, path, body) {
  const res = await fetch(control + path, {
    method,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!res.ok) throw new Error(`control ${method} ${path}: ${res.status}`);
}
const reset = () => controlCall('POST', '/reset');
// The next backend call fails, whatever its method.
const failNextCall = () =>
  controlCall('POST', '/faults', {
    method: '*', times: 1, code: 'UNAVAILABLE', sub_code: 'ServerInternalError',
  });

// Sends one request through Prism. `expect` is 'success' or 'failure';
// `check(answer)` says whether the answer is the outcome asked for.
async function send(expect, method, target, { json, body, headers = {}, check } = {}) {
  const path = target.split('?')[0];
  const op = operationOf(method, path);
  const label = `${expect} ${method} ${target}`;
  if (!op) {
    failures.push(`${label}: no documented operation`);
    return null;
  }
  const init = { method, headers: { ...headers }, redirect: 'manual' };
  if (json !== undefined) {
    init.body = typeof json === 'string' ? json : JSON.stringify(json);
    init.headers['Content-Type'] = 'application/json';
  } else if (body !== undefined) {
    init.body = body;
  }
  sent++;
  const res = await fetch(prism + target, init);
  const text = await res.text();
  let parsed = null;
  try { parsed = JSON.parse(text); } catch { /* not JSON */ }
  const answer = { status: res.status, headers: res.headers, text, json: parsed };
  const violations = JSON.parse(res.headers.get('sl-violations') || '[]')
    .filter((v) => v.location?.[0] === 'response');
  if (res.headers.get('content-type')?.includes('problem+json') && parsed?.type?.includes('stoplight')) {
    failures.push(`${label}: Prism refused: ${text}`);
  }
  for (const v of violations) {
    failures.push(`${label}: ${v.location.join('.')}: ${v.message} (${v.code})`);
  }
  const outcome = check ? check(answer) : defaultCheck(expect, answer);
  if (!outcome) failures.push(`${label}: not a ${expect}: ${res.status} ${text.slice(0, 200)}`);
  const entry = seen.get(op) || { success: 0, failure: 0 };
  if (outcome && violations.length === 0) entry[expect]++;
  seen.set(op, entry);
  return answer;
}

// An envelope answer: code 0 is success, any other code a failure.
function defaultCheck(expect, a) {
  if (a.status !== 200 || !a.json || typeof a.json.code !== 'number') return false;
  return expect === 'success' ? a.json.code === 0 : a.json.code !== 0;
}
const ajv = new Ajv2020({ strict: false, allErrors: true });
ajv.addSchema(doc, 'doc');
const pointer = (...parts) => parts.map((p) => String(p).replace(/~/g, '~0').replace(/\//g, '~1')).join('/');

// One HTTP request with any method and body (fetch refuses a GET body). A
// refusal may close the connection while the body is still being sent: the
// answer read before that counts.
function rawRequest(url, method, headers, body) {
  return new Promise((resolve, reject) => {
    let answer = null;
    const req = http.request(url, { method, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString();
        answer = { status: res.statusCode, headers: { get: (n) => res.headers[n.toLowerCase()] ?? null }, text };
        resolve(answer);
      });
    });
    req.on('error', (e) => setTimeout(() => (answer ? resolve(answer) : reject(e)), 200));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// A multipart/form-data body with one file.
function multipart(field, filename, content) {
  const boundary = 'qelconformance';
  return {
    headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}` },
    body: `--${boundary}\r\nContent-Disposition: form-data; name="${field}"; filename="${filename}"\r\n`
      + `Content-Type: application/octet-stream\r\n\r\n${content}\r\n--${boundary}--\r\n`,
  };
}

// Sends one request to the service itself and checks its answer against the
// document with Ajv: a documented status (or default), its required headers,
// a documented media type, and the body against that media type's schema
// (the raw text when the body is not JSON).
async function direct(expect, method, target, { body, headers = {}, check } = {}) {
  const path = target.split('?')[0];
  const op = operationOf(method, path);
  const label = `${expect} ${method} ${target} (direct)`;
  const template = templateOf(path);
  sent++;
  const res = await rawRequest(service + target, method, headers, body);
  const text = res.text;
  const answer = { status: res.status, headers: res.headers, text };
  const problems = [];
  const responses = doc.paths[template][method.toLowerCase()].responses;
  let key = String(res.status) in responses ? String(res.status) : 'default';
  let documented = responses[key];
  let base = pointer('paths', template, method.toLowerCase(), 'responses', key);
  if (documented?.$ref) {
    base = documented.$ref.slice(2);
    documented = documented.$ref.slice(2).split('/').reduce((o, k) => o[k], doc);
  }
  if (!documented) {
    problems.push(`status ${res.status} is not documented`);
  } else {
    for (const [name, h] of Object.entries(documented.headers || {})) {
      const value = res.headers.get(name);
      if (value === null) {
        if (h.required) problems.push(`no header ${name}`);
      } else if (!ajv.validate({ $ref: `doc#/${base}/headers/${pointer(name)}/schema` }, value)) {
        problems.push(`header ${name}: ${ajv.errorsText()}`);
      }
    }
    const type = (res.headers.get('content-type') || '').split(';')[0].trim();
    const media = Object.keys(documented.content || {}).find((m) => m.split(';')[0].trim() === type);
    if (documented.content && method !== 'HEAD') {
      if (!media) {
        problems.push(`media type ${type} is not documented`);
      } else {
        let value = text;
        try { value = JSON.parse(text); } catch { /* checked as text */ }
        if (!ajv.validate({ $ref: `doc#/${base}/content/${pointer(media)}/schema` }, value)) {
          problems.push(`body: ${ajv.errorsText()}`);
        }
      }
    }
  }
  for (const p of problems) failures.push(`${label}: ${p}`);
  const outcome = check(answer);
  if (!outcome) failures.push(`${label}: not a ${expect}: ${res.status} ${text.slice(0, 200)}`);
  const entry = seen.get(op) || { success: 0, failure: 0 };
  if (outcome && problems.length === 0) entry[expect]++;
  seen.set(op, entry);
}

const ok = (method, target, opts) => send('success', method, target, opts);
const bad = (method, target, opts) => send('failure', method, target, opts);
const code = (c) => (a) => a.status === 200 && a.json?.code === c;

async function nodes() {
  await reset();
  await ok('GET', '/v1/nodes?id=east-a');
  await bad('GET', '/v1/nodes?id=nope');
  await ok('GET', '/v1/nodes/current?details_required=true');
  await bad('GET', '/v1/nodes/current');
  await ok('GET', '/v1/nodes/current/children?details_required=true&paging_config.limit=2');
  await bad('GET', '/v1/nodes/current/children?details_required=maybe');
  for (const [method, path] of [
    ['GET', '/v1/nodes/current/parent'], ['GET', '/v1/nodes/tree'],
    ['GET', '/v1/nodes/tree/level'], ['POST', '/v1/nodes/tree/refresh'],
    ['GET', '/v2/node/parent/info'], ['GET', '/v2/node/untrusted'],
  ]) {
    await ok(method, path);
    await failNextCall();
    await bad(method, path);
  }
  await ok('GET', '/v2/node/children/info?offset=0&limit=10');
  await bad('GET', '/v2/node/children/info?offset=0');
  await ok('PUT', '/v1/nodes', { json: { meta: { name: 'East', address: '10.20.0.9', port: '9443' } } });
  await bad('PUT', '/v1/nodes', { json: { meta: 5 } });
}

async function nodeRemoval() {
  await reset();
  await ok('POST', '/v1/node/checkremove', { json: { node_id: 'east-b' } });
  // A binding failure here is the envelope without `data`.
  await bad('POST', '/v1/node/checkremove', {
    json: {}, check: (a) => a.status === 200 && a.json?.code !== 0 && !('data' in a.json),
  });
  await ok('DELETE', '/v1/node/pre', { json: { node_id: 'east-b' } });
  await bad('DELETE', '/v1/node/pre', { json: { node_id: 'root' } });
  await ok('DELETE', '/v1/node/reject', { json: { node_id: 'east-b' } });
  await bad('DELETE', '/v1/node/reject', { json: { node_id: 'east-b' } });
  await ok('DELETE', '/v1/node/pre', { json: { node_id: 'east-b' } });
  await ok('DELETE', '/v1/node/confirm', { json: { node_id: 'east-b' } });
  await bad('DELETE', '/v1/node/confirm', { json: { node_id: 'east-b' } });
  await ok('DELETE', '/v1/node', { json: { node_id: 'east-c', removeType: 0 } });
  await bad('DELETE', '/v1/node', { json: { node_id: 'east', removeType: 1 } });
}

async function connectContracts() {
  await reset();
  const create = (address) => ({
    json: {
      source_meta: { address, port: '9443', name: 'Dock' },
      target_meta: { address: '10.20.0.1', port: '9443' },
    },
  });
  const made = await ok('POST', '/v1/contracts', create('10.70.0.1'));
  const id = made?.json?.data?.contract_id;
  await bad('POST', '/v1/contracts', { json: { source_meta: 'x' } });
  await ok('GET', `/v1/contracts/${id}`);
  await bad('GET', '/v1/contracts/nope');
  const accepted = await ok('PUT', `/v1/contracts/${id}/accept`, { json: { contract_id: id } });
  await bad('PUT', `/v1/contracts/${id}/accept`, { json: { contract_id: id }, check: code(200020) });
  const key = accepted?.json?.data?.public_key;
  await ok('PUT', `/v1/contracts/${id}/confirm`, { json: { contract_id: id, public_key: key } });
  await bad('PUT', `/v1/contracts/${id}/confirm`, { json: { contract_id: id, public_key: key } });
  const other = await ok('POST', '/v1/contracts', create('10.70.0.2'));
  const id2 = other?.json?.data?.contract_id;
  await ok('PUT', `/v1/contracts/${id2}/reject`, { json: { contract_id: id2, reject_message: 'no' } });
  await bad('PUT', `/v1/contracts/${id}/reject`, { json: { contract_id: id } });
  await ok('GET', '/v1/contracts?paging_config.limit=5&filter_option.type_filters=0');
  // The route's own binding refuses an offset that is not a number.
  await bad('GET', '/v1/contracts?paging_config.offset=abc');
}

async function trustContracts() {
  await reset();
  const create = () => ok('POST', '/v1/contracts/trust', {
    json: { node_id: 'east-a', audit_node_ids: ['root'], apply_message: 'share' },
  });
  const t = (await create())?.json?.data?.contract_id;
  await bad('POST', '/v1/contracts/trust', { json: { apply_message: 'no node' } });
  await ok('POST', '/v1/contracts/trust/accept', { json: { contract_id: t } });
  await bad('POST', '/v1/contracts/trust/accept', { json: { contract_id: t } });
  await ok('DELETE', '/v1/contract/trust/pre', { json: { contract_id: t } });
  await bad('DELETE', '/v1/contract/trust/pre', { json: { contract_id: 'nope' } });
  await ok('DELETE', '/v1/contract/trust/reject', { json: { contract_id: t } });
  await bad('DELETE', '/v1/contract/trust/reject', { json: { contract_id: t } });
  await ok('DELETE', '/v1/contract/trust/pre', { json: { contract_id: t } });
  await ok('DELETE', '/v1/contract/trust/confirm', { json: { contract_id: t } });
  await bad('DELETE', '/v1/contract/trust/confirm', { json: { contract_id: t } });
  const t2 = (await create())?.json?.data?.contract_id;
  await ok('POST', '/v1/contracts/trust/reject', { json: { contract_id: t2, reject_message: 'no' } });
  await bad('POST', '/v1/contracts/trust/reject', { json: { contract_id: t2 } });
  const t3 = (await create())?.json?.data?.contract_id;
  await ok('POST', '/v1/contracts/trust/accept', { json: { contract_id: t3 } });
  await ok('DELETE', '/v1/contract/trust', { json: { contract_id: t3 } });
  await bad('DELETE', '/v1/contract/trust', { json: {} });
}

async function contractViews() {
  await reset();
  for (const view of ['connect/unconfirmed', 'trust/audit/confirmed', 'trust/audit/unconfirmed',
    'trust/source', 'trust/target']) {
    await ok('GET', `/v2/contract/${view}?offset=0&limit=10`);
    await bad('GET', `/v2/contract/${view}?limit=10`);
  }
}

const kMethods = ['GET', 'PUT', 'POST', 'DELETE', 'PATCH', 'OPTIONS', 'HEAD'];

async function proxyAndProbe() {
  await reset();
  const call = `serviceName=self&servicePort=${servicePort}&serviceApiPath=/v1/nodes/tree/level&method=GET`;
  for (const method of kMethods) {
    // HEAD answers carry no body: the status tells.
    const head = method === 'HEAD';
    // Prism's proxy cannot pass HEAD answers on: those are checked directly.
    const through = head ? direct : send;
    const json = (a) => { try { return JSON.parse(a.text); } catch { return null; } };
    await through('success', method, `/v1/invokes/http/nodes/east-a?${call}`, {
      check: (a) => a.status === 200 && (head || json(a)?.code === 0),
    });
    await through('failure', method, '/v1/invokes/http/nodes/east-a?servicePort=1', {
      check: (a) => a.status === 200 && (head || json(a)?.code === 200036),
    });
    await through('success', method, `/v1/invokes/http/nodes/batch?nodeIds=east-a,east-b&${call}`, {
      check: (a) => a.status === 200 && (head || typeof json(a)?.responses === 'object'),
    });
    await through('failure', method, `/v1/invokes/http/nodes/batch?${call}`, {
      check: (a) => a.status === 200 && (head || json(a)?.code === 200002),
    });
    const form = multipart('file', 'probe.txt', 'probe');
    await direct('success', method, '/v2/process/formdata', {
      ...(head || method === 'GET' ? {} : form),
      check: (a) => a.status === 200 && (head || a.text === 'ok'),
    });
    if (['PUT', 'POST', 'PATCH'].includes(method)) {
      // Past MaxBytes (1 MiB in the sample configuration) the upload is refused.
      const big = multipart('file', 'big.bin', 'x'.repeat(2 << 20));
      await direct('failure', method, '/v2/process/formdata', {
        ...big, check: (a) => a.status === 413,
      });
    } else {
      // The probe reads no form for these methods; a request that cannot be
      // read is still refused.
      await direct('failure', method, '/v2/process/formdata', {
        headers: { 'Content-Length': 'many' }, check: (a) => a.status === 400,
      });
    }
  }
}

// The two answers of no operation: checked against their components directly.
async function unrouted() {
  const check = async (target, method, name) => {
    const res = await fetch(service + target, { method });
    const text = await res.text();
    const documented = doc.components.responses[name];
    for (const [header, h] of Object.entries(documented.headers)) {
      if (h.required && !res.headers.get(header)) failures.push(`${method} ${target}: no ${header}`);
    }
    const schema = { $ref: `doc#/${pointer('components', 'responses', name, 'content', 'text/plain', 'schema')}` };
    if (!ajv.validate(schema, text)) {
      failures.push(`${method} ${target}: body ${JSON.stringify(text)}: ${ajv.errorsText()}`);
    }
    sent++;
  };
  await check('/v1/nowhere', 'GET', 'NotFound');
  await check('/v1/nodes/tree', 'PATCH', 'MethodNotAllowed');
}

for (const group of [nodes, nodeRemoval, connectContracts, trustContracts, contractViews,
  proxyAndProbe, unrouted]) {
  await group();
}

for (const [template, item] of Object.entries(doc.paths)) {
  for (const [method, op] of Object.entries(item)) {
    const entry = seen.get(op.operationId) || { success: 0, failure: 0 };
    if (!entry.success) failures.push(`${method.toUpperCase()} ${template}: no passing success case`);
    if (!entry.failure) failures.push(`${method.toUpperCase()} ${template}: no passing failure case`);
  }
}

const operations = Object.values(doc.paths).reduce((n, item) => n + Object.keys(item).length, 0);
for (const f of failures) console.log(`FAIL ${f}`);
console.log(`conformance: ${sent} requests over ${operations} operations`);
console.log(`${failures.length === 0 ? 1 : 0} passed, ${failures.length === 0 ? 0 : 1} failed`);
process.exit(failures.length === 0 ? 0 : 1);
