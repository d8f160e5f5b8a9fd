// What the generated clients tell a developer, counted with the TypeScript
// compiler's own checker: the answer types that openapi-typescript and
// @hey-api/openapi-ts made from the document for every envelope route and
// the batch proxy are walked, and each `unknown` or `any`, and each empty
// object (`Record<string, never>`) where the document gives the answer
// fields, is a weak type. Every enumeration of the document must also come
// out as named constants, with its names and values. Any weak type or
// missing name fails the run.
//
// node client-types.mjs DOC GENERATED_DIR
// (GENERATED_DIR holds openapi-typescript/schema.ts and hey-api/, made by
// scripts/conformance.sh; the program is compiled with ./tsconfig.json.)
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import ts from 'typescript';

const [docPath, generated] = process.argv.slice(2);
const doc = JSON.parse(readFileSync(docPath, 'utf8'));

// The operations whose answers are counted: the envelope routes (a 200 JSON
// answer with the envelope's `code`) and the batch proxy.
const counted = [];
for (const item of Object.values(doc.paths)) {
  for (const op of Object.values(item)) {
    const schema = op.responses?.['200']?.content?.['application/json']?.schema;
    if (schema?.properties?.code || op.operationId.startsWith('BatchInvokeNodeService')) {
      counted.push({ id: op.operationId, schema });
    }
  }
}

// Every schema a place may hold: references followed, alternatives spread.
function alternatives(schema) {
  if (!schema) return [];
  if (schema.$ref) {
    return alternatives(schema.$ref.slice(2).split('/').reduce((o, k) => o[k], doc));
  }
  const branches = [...(schema.anyOf || []), ...(schema.oneOf || [])];
  return branches.length ? [schema, ...branches.flatMap(alternatives)] : [schema];
}
const hasFields = (s) => s.properties && Object.keys(s.properties).length > 0;

// One probe file naming each counted answer type of both generators.
const probe = path.join(generated, 'answer-types.ts');
const lines = [
  "import type { operations } from './openapi-typescript/schema.js';",
  "import type * as Hey from './hey-api/types.gen.js';",
  "export * as OtModule from './openapi-typescript/schema.js';",
  "export * as HeyModule from './hey-api/types.gen.js';",
];
for (const { id } of counted) {
  lines.push(`export type Ot_${id} = operations['${id}']['responses'][200]['content']['application/json'];`);
  lines.push(`export type Hey_${id} = Hey.${id}Responses[200];`);
}
writeFileSync(probe, lines.join('\n') + '\n');

const configPath = new URL('./tsconfig.json', import.meta.url).pathname;
const config = ts.getParsedCommandLineOfConfigFile(configPath, {}, { ...ts.sys, onUnRecoverableConfigFileDiagnostic: () => {} });
const program = ts.createProgram([probe], { ...config.options, noEmit: true });
const diagnostics = ts.getPreEmitDiagnostics(program);
if (diagnostics.length) {
  console.log(ts.formatDiagnostics(diagnostics, ts.createCompilerHost(config.options)));
  process.exit(1);
}
const checker = program.getTypeChecker();
const source = program.getSourceFile(probe);
const exported = new Map(checker.getExportsOfModule(checker.getSymbolAtLocation(source))
  .map((s) => [s.name, s]));

const problems = { 'openapi-typescript': [], 'hey-api': [] };

// Walks `type` beside the schemas the document allows at the same place.
function walk(type, schemas, where, out, depth = 0) {
  if (depth > 24) return;
  const f = type.flags;
  if (f & (ts.TypeFlags.Any | ts.TypeFlags.Unknown)) {
    out.push(`${where}: ${checker.typeToString(type)}`);
    return;
  }
  if (type.isUnion()) {
    for (const t of type.types) walk(t, schemas, where, out, depth + 1);
    return;
  }
  if (!(f & ts.TypeFlags.Object) && !type.isIntersection()) return;
  if (checker.isArrayType(type)) {
    const items = schemas.flatMap((s) => alternatives(s.items));
    walk(checker.getTypeArguments(type)[0], items, `${where}[]`, out, depth + 1);
    return;
  }
  const properties = checker.getPropertiesOfType(type);
  const index = checker.getIndexInfoOfType(type, ts.IndexKind.String);
  if (index && !(index.type.flags & ts.TypeFlags.Never)) {
    const values = schemas.flatMap((s) => alternatives(s.additionalProperties));
    walk(index.type, values, `${where}{}`, out, depth + 1);
  } else if (properties.length === 0 && schemas.some(hasFields)) {
    out.push(`${where}: ${checker.typeToString(type)} where the answer has fields`);
  }
  for (const p of properties) {
    const inner = schemas.flatMap((s) => alternatives(s.properties?.[p.name]));
    walk(checker.getTypeOfSymbol(p), inner, `${where}.${p.name}`, out, depth + 1);
  }
}

for (const { id, schema } of counted) {
  for (const [generator, prefix] of [['openapi-typescript', 'Ot_'], ['hey-api', 'Hey_']]) {
    const symbol = exported.get(prefix + id);
    walk(checker.getDeclaredTypeOfSymbol(symbol), alternatives(schema), id, problems[generator]);
  }
}

// The named constants of each enumeration: a TypeScript enum
// (openapi-typescript) or a const object (hey-api), by name and value.
function namedValues(moduleName, name) {
  const module = checker.getExportsOfModule(checker.getAliasedSymbol(exported.get(moduleName)) ?? exported.get(moduleName));
  const symbol = module.find((s) => s.name === name && s.flags & ts.SymbolFlags.Value);
  if (!symbol) return null;
  const values = new Map();
  if (symbol.flags & ts.SymbolFlags.Enum) {
    for (const member of checker.getExportsOfModule(symbol)) {
      values.set(member.name, checker.getConstantValue(member.valueDeclaration));
    }
  } else {
    const type = checker.getTypeOfSymbol(symbol);
    for (const p of checker.getPropertiesOfType(type)) {
      const t = checker.getTypeOfSymbol(p);
      values.set(p.name, t.isNumberLiteral() ? t.value : undefined);
    }
  }
  return values;
}
// An integer enumeration without names gives a client bare numbers.
const unnamed = [];
(function findUnnamed(node, where) {
  if (Array.isArray(node)) return node.forEach((n, i) => findUnnamed(n, `${where}/${i}`));
  if (!node || typeof node !== 'object') return;
  if (Array.isArray(node.enum) && node.enum.some(Number.isInteger) && !node['x-enum-varnames']) {
    unnamed.push(`${where}: an enumeration without x-enum-varnames`);
  }
  for (const [k, v] of Object.entries(node)) findUnnamed(v, `${where}/${k}`);
})(doc, '#');
for (const found of Object.values(problems)) found.push(...unnamed);

let enumerations = 0;
for (const [name, schema] of Object.entries(doc.components.schemas)) {
  if (!schema['x-enum-varnames']) continue;
  enumerations++;
  for (const [generator, moduleName] of [['openapi-typescript', 'OtModule'], ['hey-api', 'HeyModule']]) {
    const values = namedValues(moduleName, name);
    if (!values) {
      problems[generator].push(`enumeration ${name}: no named constants`);
      continue;
    }
    schema['x-enum-varnames'].forEach((varname, i) => {
      if (values.get(varname) !== schema.enum[i]) {
        problems[generator].push(`enumeration ${name}: ${varname} is not ${schema.enum[i]}`);
      }
    });
  }
}

let failed = false;
for (const [generator, found] of Object.entries(problems)) {
  for (const p of found) console.log(`WEAK ${generator}: ${p}`);
  console.log(`${generator}: ${found.length} weak types or unnamed values over ${counted.length} answers and ${enumerations} enumerations`);
  failed ||= found.length > 0;
}
process.exit(failed ? 1 : 0);
