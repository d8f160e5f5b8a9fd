// The manifest check fails a broken manifest: each case breaks
// deploy/qel-bff-api.yaml in known places and expects the problems named.
//
//   node --test test/deploy/check.test.js
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const fs = require("fs");
const os = require("os");
const path = require("path");
const { check } = require("./check.js");

const top = path.resolve(__dirname, "..", "..");
const manifest = fs.readFileSync(path.join(top, "deploy", "qel-bff-api.yaml"), "utf8");
const dockerfile = path.join(top, "Dockerfile");
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "qel-deploy-check-"));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

// Replaces each [from, to] once (from must be there) and checks the result.
function checkBroken(name, edits) {
  let text = manifest;
  for (const [from, to] of edits) {
    assert.ok(text.includes(from), `the manifest no longer has ${JSON.stringify(from)}`);
    text = text.replace(from, to);
  }
  const file = path.join(dir, `${name}.yaml`);
  fs.writeFileSync(file, text);
  return check(file, dockerfile).problems.map((p) => p.text);
}
function expectProblems(problems, expected) {
  for (const e of expected) {
    assert.ok(
      problems.some((p) => e.test(p)),
      `no problem matching ${e} in:\n${problems.join("\n")}`,
    );
  }
  assert.strictEqual(problems.length, expected.length, `problems:\n${problems.join("\n")}`);
}

test("the manifest passes", () => {
  const { problems, checks } = check(path.join(top, "deploy", "qel-bff-api.yaml"), dockerfile);
  assert.deepStrictEqual(problems, []);
  assert.ok(checks > 30);
});

test("a wrong port name and a misspelt field fail", () => {
  const problems = checkBroken("ports-fields", [
    ["port: diagnostics\n            periodSeconds: 2", "port: diagnostic\n            periodSeconds: 2"],
    ["initialDelaySeconds: 5", "initialDelaySecond: 5"],
    ["targetPort: http", "targetPort: htp"],
    ["replicas: 2", 'replicas: "2"'],
  ]);
  expectProblems(problems, [
    /readinessProbe\.httpGet\.port: port 'diagnostic' is not declared/,
    /livenessProbe\.initialDelaySecond: unknown field 'initialDelaySecond' .*did you mean 'initialDelaySeconds'/,
    /\w+\.ports\[0\]\.targetPort: target port 'htp' is not declared/,
    /\w+\.replicas: schema: must be integer/,
  ]);
});

test("probe paths, drain and grace period follow the configuration", () => {
  const problems = checkBroken("stop", [
    ["path: /healthz", "path: /health"],
    ["DrainDelay: 5s", "DrainDelay: 1s"],
    ["terminationGracePeriodSeconds: 30", "terminationGracePeriodSeconds: 6"],
    ["target: cascading-module:50051", "target: 127.0.0.1:50051"],
  ]);
  expectProblems(problems, [
    /readinessProbe\.httpGet\.path: path \/health is not the configuration's DevServer\.HealthPath \/healthz/,
    /DrainDelay is 1s: the readiness probe needs up to 2s/,
    /terminationGracePeriodSeconds: 6s: the stop may take 6s/,
    /cascading-grpc\.target '127\.0\.0\.1:50051' is on loopback/,
  ]);
});

test("selectors, the mounted configuration and writable paths", () => {
  const problems = checkBroken("pod", [
    ["    matchLabels:\n      app: qel-bff-api", "    matchLabels:\n      app: qel-bff"],
    ['args: ["-f", "/app/etc/qelbffapiservice.yaml"]', 'args: ["-f", "/app/config/qelbffapiservice.yaml"]'],
    ["readOnlyRootFilesystem: true", "readOnlyRootFilesystem: false"],
    ["            - name: uploads\n              mountPath: /app/uploads\n", ""],
  ]);
  expectProblems(problems, [
    /\w+\.selector: the selector does not match the pod template's labels/,
    /the configuration file \/app\/config\/qelbffapiservice\.yaml the command reads is in no mounted volume/,
  ]);
  // With the configuration found again, the rest of the container is checked.
  const rest = checkBroken("writable", [
    ["readOnlyRootFilesystem: true", "readOnlyRootFilesystem: false"],
    ["            - name: uploads\n              mountPath: /app/uploads\n", ""],
    ["kind: Deployment\n    name: qel-bff-api", "kind: Deployment\n    name: qel-bff"],
  ]);
  expectProblems(rest, [
    /readOnlyRootFilesystem: the root file system is not read-only/,
    /uploads go to \/app\/uploads: mount a writable volume there/,
    /scaleTargetRef: scales apps\/v1 Deployment 'qel-bff'/,
  ]);
});
