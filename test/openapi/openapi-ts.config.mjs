// @hey-api/openapi-ts: types with each enumeration as a const object whose
// keys are the document's names (x-enum-varnames) as they are, a fetch
// client and an SDK function per operation, from the committed document.
export default {
  input: '../../docs/openapi.json',
  output: 'generated/hey-api',
  plugins: [
    '@hey-api/client-fetch',
    { name: '@hey-api/typescript', enums: { mode: 'javascript', case: 'preserve' } },
    '@hey-api/sdk',
  ],
};
