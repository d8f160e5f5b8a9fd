// A front end's calls through the SDK @hey-api/openapi-ts generates from
// docs/openapi.json: a read route, a step of the connect contract workflow,
// a view, an error in Chinese and the batch proxy, each answer read through
// its generated type without a cast. Compiled with strict tsc (a type that no
// longer fits fails the build) and run against the dev stack (a wrong answer
// fails the run).
import { client } from '../generated/hey-api/client.gen.js';
import {
  acceptConnectContract,
  batchInvokeNodeServiceGet,
  createConnectContract,
  getContract,
  getNodeTree,
  listChildrenNodeCascadingInfo,
} from '../generated/hey-api/sdk.gen.js';
import { ApiCode, ContractStatus } from '../generated/hey-api/types.gen.js';
import { Checks, isChinese, service } from './checks.js';

client.setConfig({ baseUrl: service });
const check = new Checks('hey-api');

// A read route.
const tree = await getNodeTree();
const nodes = tree.data?.data?.nodes ?? [];
check.that(tree.data?.code === ApiCode.Succeed, 'the tree answers code 0');
check.that(nodes.some((n) => n.is_root && n.meta !== null), 'the tree has a root with address data');

// The connect workflow: apply, then accept as the node applied to.
const made = await createConnectContract({
  body: {
    source_meta: { address: '10.72.0.1', port: '9443', name: 'Typed SDK' },
    target_meta: { address: '10.20.0.1', port: '9443' },
    apply_message: 'join',
  },
});
const id = made.data?.data?.contract_id ?? '';
check.that(id !== '', 'the application answers a contract id');
const accepted = await acceptConnectContract({
  path: { contract_id: id },
  body: { contract_id: id, accept_message: 'welcome' },
});
check.that(accepted.data?.code === ApiCode.Succeed, 'the acceptance answers code 0');
const key: string | null | undefined = accepted.data?.data?.public_key;
check.that(typeof key === 'string' && key.length > 0, 'the acceptance hands over a key');
const read = await getContract({ path: { contract_id: id } });
const contract = read.data?.data?.contract;
check.that(contract?.contract_status === ContractStatus.TO_BE_CONFIRMED,
  `the accepted contract is TO_BE_CONFIRMED, not ${contract?.contract_status}`);

// A view: nodes with the contract that joins each.
const view = await listChildrenNodeCascadingInfo({ query: { offset: 0, limit: 10 } });
const rows = view.data?.data?.infos ?? [];
check.that(rows.length > 0, 'the children view has rows');
const states: readonly number[] = Object.values(ContractStatus);
check.that(rows.every((r) => r.node.parent_node_id !== '' && states.includes(r.contract.contract_status)),
  'each row has a parent and a named contract state');

// An error, in the language Accept-Language asks for.
const missing = await getContract({
  path: { contract_id: 'no-such-contract' },
  headers: { 'Accept-Language': 'zh-TW' },
});
check.that(missing.data?.code !== undefined && missing.data.code !== ApiCode.Succeed,
  'an unknown contract is a failure');
check.that(missing.data?.data === null, 'a failure has data null');
check.that(isChinese(missing.data?.friendly_message) && !isChinese(missing.data?.message),
  'the failure reads in Chinese, its message in English');

// The batch proxy: its answer's fields, read after telling it from the envelope.
const port = new URL(service).port;
const batch = await batchInvokeNodeServiceGet({
  query: {
    nodeIds: 'east-a,east-b', serviceName: 'self', servicePort: port,
    serviceApiPath: '/v1/nodes/tree/level', method: 'GET',
  },
});
const answer = batch.data;
if (answer !== undefined && 'responses' in answer) {
  check.that(answer.total === 2 && answer.failCount === 0, 'the batch called two nodes');
  const codes = Object.values(answer.responses).map((r) => r.response?.response?.http_code);
  check.that(codes.length === 2 && codes.every((c) => c === 200), 'each node answered 200');
} else {
  check.that(false, `the batch answered ${JSON.stringify(answer)}`);
}

check.report();
