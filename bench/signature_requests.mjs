// Signed request headers for bench/signature.sh, made with the same RFC 9421
// library as the interop check (test/signatures). Prints one request per
// line as "Signature-Input<TAB>Signature" for a GET of TARGET on SERVICE:
// with `reuse`, COUNT lines under one HMAC key (a client whose key the
// service has cached); with `new`, each line under a key of its own (a
// flood of keys to unwrap). No nonce, so a line may be sent many times.
//
// Usage: node signature_requests.mjs reuse|new COUNT SERVICE TARGET KEY_FILE
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../test/signatures/package.json', import.meta.url));
const { httpbis } = require('http-message-signatures');

const [mode, count, service, target, keyFile] = process.argv.slice(2);
const publicKey = crypto.createPublicKey(fs.readFileSync(keyFile));
const fingerprint = crypto.createHash('sha256')
  .update(publicKey.export({ type: 'spki', format: 'der' })).digest('hex');

function newKey() {
  const secret = crypto.randomBytes(32);
  const wrapped = crypto.publicEncrypt(
    { key: publicKey, padding: crypto.constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha256' }, secret);
  return { secret, keyid: `${fingerprint}.${wrapped.toString('base64url')}` };
}

let key = newKey();
const lines = [];
for (let i = 0; i < Number(count); i++) {
  if (mode === 'new' && i > 0) key = newKey();
  const { secret } = key;
  const signed = await httpbis.signMessage({
    key: { id: key.keyid, alg: 'hmac-sha256', sign: async (d) => crypto.createHmac('sha256', secret).update(d).digest() },
    fields: ['@method', '@target-uri'],
    params: ['created', 'keyid', 'alg'],
  }, { method: 'GET', url: `${service}${target}`, headers: {} });
  lines.push(`${signed.headers['Signature-Input']}\t${signed.headers.Signature}`);
}
process.stdout.write(lines.join('\n') + '\n');
