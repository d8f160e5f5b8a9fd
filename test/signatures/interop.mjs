// Requests signed with HTTP Message Signatures (RFC 9421) by a library no
// one here wrote (npm http-message-signatures), against the service on the
// dev backend with Strict signatures. The HMAC key of each signature is
// wrapped for the service's public key with Node's RSA-OAEP-SHA256.
//
// Signed requests must be answered: a read route with a query, a contract
// workflow step with a JSON body, an upload. Every refusal case must answer
// 401 with Accept-Signature and reach no backend call.
//
// Usage: node interop.mjs SERVICE_URL CONTROL_URL KEY_FILE FINGERPRINT
//          OTHER_KEY_FILE UPLOAD_DIR
import crypto from 'node:crypto';
import fs from 'node:fs';
import assert from 'node:assert/strict';
import signatures from 'http-message-signatures';

const [service, control, keyFile, fingerprint, otherKeyFile, uploadDir] = process.argv.slice(2);
const { httpbis } = signatures;

const publicKey = crypto.createPublicKey(fs.readFileSync(keyFile));
const otherPublicKey = crypto.createPublicKey(fs.readFileSync(otherKeyFile));
const fingerprintOf = (key) =>
  crypto.createHash('sha256').update(key.export({ type: 'spki', format: 'der' })).digest('hex');
// The service's fingerprint is the one Node computes for the same key.
assert.equal(fingerprintOf(publicKey), fingerprint);

// A fresh HMAC key and its keyid: the fingerprint, a dot, the wrapped key.
function newKey(pub = publicKey) {
  const secret = crypto.randomBytes(32);
  const wrapped = crypto.publicEncrypt(
    { key: pub, padding: crypto.constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha256' }, secret);
  return { secret, keyid: `${fingerprintOf(pub)}.${wrapped.toString('base64url')}` };
}

const digestOf = (body) =>
  `sha-256=:${crypto.createHash('sha256').update(body).digest('base64')}:`;

// Signs a request with the library and sends it. `send` may change what is
// sent after signing (the tampering cases).
async function signed(method, path, options = {}) {
  const { body, contentType, key = newKey(), signWith = key.secret, paramValues = {},
    send = (r) => r } = options;
  const url = `${service}${path}`;
  const headers = {};
  if (contentType) headers['content-type'] = contentType;
  const fields = ['@method', '@target-uri'];
  if (body !== undefined) {
    headers['content-digest'] = digestOf(body);
    fields.push('content-digest');
  }
  const request = await httpbis.signMessage({
    key: {
      id: key.keyid,
      alg: 'hmac-sha256',
      sign: async (data) => crypto.createHmac('sha256', signWith).update(data).digest(),
    },
    fields,
    params: ['created', 'expires', 'nonce', 'keyid', 'alg'].filter(
      (p) => p !== 'nonce' || paramValues.nonce),
    paramValues,
  }, { method, url, headers });
  const sent = send({ url, method, headers: request.headers, body });
  const res = await fetch(sent.url, { method: sent.method, headers: sent.headers, body: sent.body });
  return { status: res.status, text: await res.text(), headers: res.headers };
}

async function controlCall(method, path) {
  const res = await fetch(`${control}${path}`, { method });
  return res.json();
}
const backendCalls = async () =>
  Object.values(await controlCall('GET', '/calls')).reduce((n, c) => n + c.count, 0);
const uploads = () => (fs.existsSync(uploadDir) ? fs.readdirSync(uploadDir).length : 0);

function multipart(content) {
  const boundary = 'signed-upload-boundary';
  return {
    contentType: `multipart/form-data; boundary=${boundary}`,
    body: `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="signed.txt"\r\n` +
      `Content-Type: text/plain\r\n\r\n${content}\r\n--${boundary}--\r\n`,
  };
}

let failures = 0;
async function check(name, run) {
  try {
    await run();
    console.log(`ok   ${name}`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${name}: ${e.message}`);
  }
}

const now = () => new Date();
const shifted = (seconds) => new Date(Date.now() + seconds * 1000);

await controlCall('POST', '/reset');

// Accepted requests.
await check('read route with a query', async () => {
  const r = await signed('GET', '/v2/contract/trust/source?offset=0&limit=10');
  assert.equal(r.status, 200, r.text);
  assert.equal(JSON.parse(r.text).code, 0, r.text);
});
await check('contract workflow step with a JSON body', async () => {
  const json = 'application/json';
  const made = await signed('POST', '/v1/contracts/trust', {
    contentType: json,
    body: JSON.stringify({ node_id: 'east-a', audit_node_ids: ['root'], apply_message: 'share' }),
  });
  assert.equal(made.status, 200, made.text);
  const id = JSON.parse(made.text).data.contract_id;
  assert.ok(id, made.text);
  const accepted = await signed('POST', '/v1/contracts/trust/accept', {
    contentType: json, body: JSON.stringify({ contract_id: id }),
  });
  assert.equal(accepted.status, 200, accepted.text);
  assert.equal(JSON.parse(accepted.text).code, 0, accepted.text);
});
await check('upload', async () => {
  const before = uploads();
  const r = await signed('POST', '/v2/process/formdata', multipart('signed upload'));
  assert.equal(r.status, 200, r.text);
  assert.equal(r.text, 'ok');
  assert.equal(uploads(), before + 1);
});
await check('a key reused (cached) and a nonce', async () => {
  const key = newKey();
  for (let i = 0; i < 3; i++) {
    const r = await signed('GET', '/v1/nodes/tree', { key, paramValues: { nonce: `n-${i}-${Date.now()}` } });
    assert.equal(r.status, 200, r.text);
  }
});

// The replayed nonce: the first request passes, the same one again is refused.
const replayNonce = `replay-${Date.now()}`;
let replayed;
await check('a nonce is accepted once', async () => {
  const r = await signed('GET', '/v1/nodes/tree', {
    paramValues: { nonce: replayNonce },
    send: (req) => { replayed = req; return req; },
  });
  assert.equal(r.status, 200, r.text);
});

// Refusals: none reaches the backend.
await controlCall('DELETE', '/calls');
const uploadsBefore = uploads();
const refusals = [
  ['no signature under Strict', async () => {
    const res = await fetch(`${service}/v1/nodes/tree`);
    return { status: res.status, text: await res.text(), headers: res.headers };
  }],
  ['wrong key', () => signed('GET', '/v1/nodes/tree', { signWith: crypto.randomBytes(32) })],
  ['tampered body', () => signed('POST', '/v1/contracts/trust/accept', {
    contentType: 'application/json', body: '{"contract_id":"a"}',
    send: (r) => ({ ...r, body: '{"contract_id":"b"}' }),
  })],
  ['tampered upload', () => signed('POST', '/v2/process/formdata', {
    ...multipart('what was signed'),
    send: (r) => ({ ...r, body: multipart('what was sent!!').body }),
  })],
  ['tampered query', () => signed('GET', '/v2/contract/trust/source?offset=0&limit=10', {
    send: (r) => ({ ...r, url: r.url.replace('limit=10', 'limit=99') }),
  })],
  ['expired', () => signed('GET', '/v1/nodes/tree', {
    paramValues: { created: shifted(-2 * 3600), expires: shifted(3600) },
  })],
  ['expires passed', () => signed('GET', '/v1/nodes/tree', {
    paramValues: { created: shifted(-600), expires: shifted(-300) },
  })],
  ['future', () => signed('GET', '/v1/nodes/tree', {
    paramValues: { created: shifted(600), expires: shifted(900) },
  })],
  ['unknown fingerprint', () => signed('GET', '/v1/nodes/tree', { key: newKey(otherPublicKey) })],
  ['replayed nonce', async () => {
    const res = await fetch(replayed.url, { method: replayed.method, headers: replayed.headers });
    return { status: res.status, text: await res.text(), headers: res.headers };
  }],
  ['malformed Signature-Input', () => signed('GET', '/v1/nodes/tree', {
    send: (r) => ({ ...r, headers: { ...r.headers, 'Signature-Input': 'sig=("@method"' } }),
  })],
  ['malformed Signature', () => signed('GET', '/v1/nodes/tree', {
    send: (r) => ({ ...r, headers: { ...r.headers, Signature: 'sig=not-bytes' } }),
  })],
  ['no created time', () => signed('GET', '/v1/nodes/tree', { paramValues: { created: null } })],
];
for (const [name, run] of refusals) {
  await check(`refused: ${name}`, async () => {
    const r = await run();
    assert.equal(r.status, 401, `status ${r.status}: ${r.text}`);
    assert.equal(r.text, '401 unauthorized\n');
    assert.match(r.headers.get('accept-signature') ?? '', /^sig1=\("@method" "@target-uri".*alg="hmac-sha256"$/);
  });
}
await check('no refused request reached the backend or stored an upload', async () => {
  assert.equal(await backendCalls(), 0);
  assert.equal(uploads(), uploadsBefore);
});

if (failures > 0) {
  console.log(`${failures} signature check(s) failed`);
  process.exit(1);
}
console.log('every signature check passed');
