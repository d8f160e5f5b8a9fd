#!/usr/bin/env node
// Offline check of the Kubernetes manifests.
//
//   node test/deploy/check.js [MANIFEST [DOCKERFILE]]
//   (defaults: deploy/qel-bff-api.yaml, Dockerfile)
//
// 1. Every object against the Kubernetes schemas of kubernetes-models (its
//    validate(): types, required fields, formats).
// 2. Unknown fields: the API server refuses them (kubectl's strict field
//    validation) but the schemas allow them, so every object is also
//    type-checked by TypeScript as an object literal of the same package's
//    type (a misspelt field is an excess property there).
// 3. What no schema can see: selectors and pod labels; Service target ports
//    and probe ports against the ports the container declares; the
//    configuration file the container reads (its -f, or the image's CMD)
//    against the ConfigMap mounted there, and that configuration's ports,
//    DevServer paths and backend; a read-only root with volumes for every
//    path the service writes; the stop: readiness sees the 503 within
//    DevServer.DrainDelay, and terminationGracePeriodSeconds outlasts the
//    delay and the drain; the autoscaler's target and the requests it needs.
//
// Prints each problem as FILE:LINE: PATH: TEXT and exits 1 when there is any.
"use strict";

const fs = require("fs");
const path = require("path");
const YAML = require("yaml");
const ts = require("typescript");

const top = path.resolve(__dirname, "..", "..");
// Parsed declaration files, kept between checks in one process.
const declarations = new Map();
const shown = (f) => path.relative(process.cwd(), f) || f;

// The service's own defaults (framework/rest/config.cc, framework/log).
const defaults = {
  host: "0.0.0.0",
  timeoutMs: 3000,
  devServer: {
    enabled: true,
    port: 6060,
    healthPath: "/healthz",
    metricsPath: "/metrics",
    enableMetrics: true,
    drainDelay: "0s",
  },
  logPath: "logs",
  uploadDir: "uploads", // cmd/qel-bff-api/internal/serverutil: ./uploads
  tmpDir: "/tmp", // TMPDIR: large upload bodies, profiles
};

// Checks MANIFESTFILE (the Deployment's image built from DOCKERFILE); returns
// { problems: [{ line, text }], checks, objects }.
function check(manifestFile, dockerFile) {
  const text = fs.readFileSync(manifestFile, "utf8");
  const lineCounter = new YAML.LineCounter();
  const docs = YAML.parseAllDocuments(text, { lineCounter, uniqueKeys: true, prettyErrors: false }).filter(
    (d) => d.contents !== null,
  );

  const problems = [];
  let checks = 0;

  function lineOf(doc, p) {
    for (let n = p.length; n >= 0; n--) {
      const node = doc.getIn(p.slice(0, n), true);
      if (node && node.range) return lineCounter.linePos(node.range[0]).line;
    }
    return 1;
  }
  function showPath(p) {
    return p.map((k, i) => (typeof k === "number" ? `[${k}]` : i === 0 ? k : `.${k}`)).join("") || "(object)";
  }
  function problem(docIndex, p, message) {
    const line = docIndex === null ? 1 : lineOf(docs[docIndex], p);
    problems.push({ line, text: `${shown(manifestFile)}:${line}: ${showPath(p)}: ${message}` });
  }
  // One cross-check: counts it, reports it when it fails.
  function expect(ok, docIndex, p, message) {
    checks++;
    if (!ok) problem(docIndex, p, message);
    return ok;
  }

  docs.forEach((doc, i) => {
    for (const e of doc.errors) problem(i, [], `YAML: ${e.message}`);
  });
  if (problems.length) return { problems, checks, objects: [] };

  const objects = docs.map((doc, index) => ({ index, obj: doc.toJS() }));

  // ------------------------------------------------------------------ 1. schemas
  const models = [];
  for (const { index, obj } of objects) {
    if (
      !obj ||
      typeof obj !== "object" ||
      typeof obj.apiVersion !== "string" ||
      typeof obj.kind !== "string"
    ) {
      problem(index, [], "not a Kubernetes object (apiVersion and kind)");
      continue;
    }
    const module = `kubernetes-models/${obj.apiVersion}/${obj.kind}`;
    let Model;
    try {
      Model = require(module)[obj.kind];
    } catch {
      Model = undefined;
    }
    if (!Model) {
      problem(index, ["kind"], `no Kubernetes schema for apiVersion ${obj.apiVersion}, kind ${obj.kind}`);
      continue;
    }
    models.push({ index, obj, module });
    try {
      new Model(obj).validate();
    } catch (e) {
      const errors =
        Array.isArray(e.errors) && e.errors.length ? e.errors : [{ instancePath: "", message: e.message }];
      for (const err of errors) {
        const p = (err.instancePath || "")
          .split("/")
          .slice(1)
          .map((s) => s.replace(/~1/g, "/").replace(/~0/g, "~"))
          .map((s) => (/^\d+$/.test(s) ? Number(s) : s));
        const params = err.params && Object.keys(err.params).length ? ` (${JSON.stringify(err.params)})` : "";
        problem(index, p, `schema: ${err.message}${params}`);
      }
    }
  }

  // ------------------------------------------------------------------ 2. unknown fields
  // Each object becomes `const o<N>: I<Kind> = {...}` in one TypeScript file;
  // every line of the literal remembers the path it stands for.
  {
    const lines = [];
    const paths = [];
    const emit = (s, p) => {
      lines.push(s);
      paths.push(p);
    };
    const serialize = (value, p, indent, prefix, suffix) => {
      const pad = "  ".repeat(indent);
      if (Array.isArray(value)) {
        emit(`${pad}${prefix}[`, p);
        value.forEach((v, i) => serialize(v, [...p, i], indent + 1, "", i < value.length - 1 ? "," : ""));
        emit(`${pad}]${suffix}`, p);
      } else if (value && typeof value === "object") {
        emit(`${pad}${prefix}{`, p);
        const keys = Object.keys(value);
        keys.forEach((k, i) =>
          serialize(
            value[k],
            [...p, k],
            indent + 1,
            `${/^[A-Za-z_$][\w$]*$/.test(k) ? k : JSON.stringify(k)}: `,
            i < keys.length - 1 ? "," : "",
          ),
        );
        emit(`${pad}}${suffix}`, p);
      } else {
        emit(`${pad}${prefix}${JSON.stringify(value === undefined ? null : value)}${suffix}`, p);
      }
    };
    const docOfLine = [];
    for (const { index, obj, module } of models) {
      emit(`import type { I${obj.kind} as T${index} } from ${JSON.stringify(module)};`, []);
      docOfLine[lines.length - 1] = index;
      const start = lines.length;
      serialize(obj, [], 0, `export const o${index}: T${index} = `, ";");
      for (let l = start; l < lines.length; l++) docOfLine[l] = index;
    }
    const source = lines.join("\n") + "\n";
    const fileName = path.join(__dirname, "__manifest__.ts");
    const options = {
      strict: true,
      noEmit: true,
      skipLibCheck: true,
      types: [],
      target: ts.ScriptTarget.ES2020,
      module: ts.ModuleKind.CommonJS,
      moduleResolution: ts.ModuleResolutionKind.Node10,
      lib: ["lib.es2020.d.ts"],
    };
    const host = ts.createCompilerHost(options);
    const { getSourceFile, fileExists, readFile } = host;
    host.getSourceFile = (f, ...rest) => {
      if (f === fileName) return ts.createSourceFile(f, source, ts.ScriptTarget.ES2020, true);
      if (!declarations.has(f)) declarations.set(f, getSourceFile.call(host, f, ...rest));
      return declarations.get(f);
    };
    host.fileExists = (f) => f === fileName || fileExists.call(host, f);
    host.readFile = (f) => (f === fileName ? source : readFile.call(host, f));
    const program = ts.createProgram([fileName], options, host);
    const schemaPaths = problems.map((p) => p.text);
    for (const d of ts.getPreEmitDiagnostics(program)) {
      const message = ts.flattenDiagnosticMessageText(d.messageText, " ");
      if (!d.file || d.file.fileName !== fileName) {
        problem(null, [], `TypeScript: ${message}`);
        continue;
      }
      const line = d.file.getLineAndCharacterOfPosition(d.start).line;
      const index = docOfLine[line];
      const p = paths[line];
      // Excess property: "Object literal may only specify known properties,
      // and 'x' does not exist in type 'T'" (2353, or 2561 with a suggestion).
      if (d.code === 2353 || d.code === 2561) {
        const field = /'"?([^'"]+)"?' does not exist in type '([^']+)'/.exec(message);
        const hint = /Did you mean to write '([^']+)'\?/.exec(message);
        problem(
          index,
          p,
          field
            ? `unknown field '${field[1]}' (not in ${field[2]})${hint ? `; did you mean '${hint[1]}'?` : ""}`
            : message,
        );
      } else if (!schemaPaths.some((s) => s.includes(`: ${showPath(p)}: schema:`))) {
        // Type mismatches the schema check has not already reported.
        problem(index, p, `type: ${message}`);
      }
    }
  }

  // ------------------------------------------------------------------ Dockerfile
  // The final stage's WORKDIR, USER, ENTRYPOINT and CMD.
  function readDockerfile(file) {
    const image = { workdir: "/", user: null, entrypoint: [], cmd: [] };
    const lines = fs.readFileSync(file, "utf8").replace(/\\\n/g, " ").split("\n");
    for (const raw of lines) {
      const line = raw.trim();
      if (!line || line.startsWith("#")) continue;
      const [word, ...rest] = line.split(/\s+/);
      const arg = rest.join(" ");
      const exec = () => {
        try {
          return JSON.parse(arg);
        } catch {
          return ["/bin/sh", "-c", arg];
        }
      };
      switch (word.toUpperCase()) {
        case "FROM":
          Object.assign(image, { workdir: "/", user: null, entrypoint: [], cmd: [] });
          break;
        case "WORKDIR":
          image.workdir = path.posix.resolve(image.workdir, arg);
          break;
        case "USER":
          image.user = arg;
          break;
        case "ENTRYPOINT":
          image.entrypoint = exec();
          image.cmd = [];
          break;
        case "CMD":
          image.cmd = exec();
          break;
      }
    }
    return image;
  }
  const image = readDockerfile(dockerFile);

  // ------------------------------------------------------------------ configuration
  // The service reads keys without regard to case.
  function lower(value) {
    if (Array.isArray(value)) return value.map(lower);
    if (value && typeof value === "object") {
      return Object.fromEntries(Object.entries(value).map(([k, v]) => [k.toLowerCase(), lower(v)]));
    }
    return value;
  }
  // Go-style durations: 5s, 500ms, 1m30s, 2h.
  function seconds(duration) {
    if (typeof duration === "number") return duration;
    const units = { ns: 1e-9, us: 1e-6, µs: 1e-6, ms: 1e-3, s: 1, m: 60, h: 3600 };
    const parts = String(duration).match(/(\d+(?:\.\d+)?)(ns|us|µs|ms|s|m|h)/g);
    if (!parts || parts.join("") !== String(duration)) return NaN;
    return parts.reduce((sum, part) => {
      const [, n, u] = /(\d+(?:\.\d+)?)(.*)/.exec(part);
      return sum + Number(n) * units[u];
    }, 0);
  }
  function isLoopback(host) {
    return host === "localhost" || /^127\./.test(host) || host === "::1" || host === "[::1]";
  }

  // ------------------------------------------------------------------ 3. cross-checks
  const byKind = (kind) => objects.filter(({ obj }) => obj && obj.kind === kind);
  // An object's desired state is its one member besides the type, the
  // metadata and the reported status (a pod template's, its one member
  // besides the metadata). `key` is that member's name as the manifest
  // spells it, for the paths problems name; empty when it is missing, which
  // the schemas have reported already.
  const frame = new Set(["apiVersion", "kind", "metadata", "status"]);
  function desired(obj) {
    const key = Object.keys(obj || {}).find((k) => !frame.has(k)) || "";
    return { key, body: (key && obj[key]) || {} };
  }
  const configMaps = byKind("ConfigMap");
  const deployments = byKind("Deployment");

  function selects(selector, labels) {
    if (!selector) return false;
    labels = labels || {};
    const { matchLabels = {}, matchExpressions = [] } = selector;
    if (!Object.keys(matchLabels).length && !matchExpressions.length) return false;
    const exprOk = matchExpressions.every(({ key, operator, values = [] }) => {
      switch (operator) {
        case "In":
          return key in labels && values.includes(labels[key]);
        case "NotIn":
          return !(key in labels) || !values.includes(labels[key]);
        case "Exists":
          return key in labels;
        case "DoesNotExist":
          return !(key in labels);
        default:
          return false;
      }
    });
    return exprOk && Object.entries(matchLabels).every(([k, v]) => labels[k] === v);
  }

  // A port of a container: by name, or by number among those declared.
  function resolvePort(container, port) {
    const ports = container.ports || [];
    if (typeof port === "string" && !/^\d+$/.test(port)) return ports.find((p) => p.name === port);
    return ports.find((p) => p.containerPort === Number(port));
  }

  const pods = []; // { index, labels, container, port (the configuration's), resources }
  expect(deployments.length > 0, 0, [], "no Deployment in the manifest");

  for (const { index, obj } of deployments) {
    const { key: stateKey, body } = desired(obj);
    const template = body.template || {};
    const { key: podKey, body: podBody } = desired(template);
    const labels = (template.metadata && template.metadata.labels) || {};
    const tp = [stateKey, "template", podKey];
    expect(
      selects(body.selector, labels),
      index,
      [stateKey, "selector"],
      "the selector does not match the pod template's labels",
    );

    const volumes = Object.fromEntries((podBody.volumes || []).map((v) => [v.name, v]));
    const podSecurity = podBody.securityContext || {};
    (podBody.containers || []).forEach((c, ci) => {
      const cp = [...tp, "containers", ci];
      const security = c.securityContext || {};
      const pod = { index, labels, container: c, port: undefined, resources: c.resources || {} };
      pods.push(pod);
      const names = (c.ports || []).map((p) => p.name).filter(Boolean);
      expect(new Set(names).size === names.length, index, [...cp, "ports"], "two ports share a name");

      // The command the container runs and the configuration file it reads.
      const command = c.command || image.entrypoint;
      const args = c.args || (c.command ? [] : image.cmd);
      const argv = [...command, ...args];
      let configPath = null;
      argv.forEach((a, i) => {
        if (/^--?f$/.test(a) && i + 1 < argv.length) configPath = argv[i + 1];
        const eq = /^--?f=(.*)$/.exec(a);
        if (eq) configPath = eq[1];
      });
      const workdir = c.workingDir || image.workdir;
      const argsPath = c.args ? [...cp, "args"] : cp;
      if (
        !expect(
          configPath !== null,
          index,
          argsPath,
          `the command (${argv.join(" ")}) names no configuration file (-f)`,
        )
      )
        return;
      configPath = path.posix.resolve(workdir, configPath);

      const mounts = c.volumeMounts || [];
      const mountFor = (file) =>
        mounts
          .map((m, mi) => ({ m, mi }))
          .filter(({ m }) => file === m.mountPath || file.startsWith(m.mountPath.replace(/\/$/, "") + "/"))
          .sort((a, b) => b.m.mountPath.length - a.m.mountPath.length)[0];
      const configMount = mountFor(configPath);
      if (
        !expect(
          configMount,
          index,
          [...cp, "volumeMounts"],
          `the configuration file ${configPath} the command reads is in no mounted volume: the pod would run the image's sample configuration`,
        )
      )
        return;
      const mp = [...cp, "volumeMounts", configMount.mi];
      const volume = volumes[configMount.m.name];
      if (
        !expect(
          volume && volume.configMap,
          index,
          [...mp, "name"],
          `the configuration file ${configPath} is on volume '${configMount.m.name}', which is no ConfigMap volume of this pod`,
        )
      )
        return;
      let key;
      if (configMount.m.subPath) {
        expect(
          configMount.m.mountPath === configPath,
          index,
          [...mp, "subPath"],
          `subPath mounts one file at ${configMount.m.mountPath}, not ${configPath}`,
        );
        key = configMount.m.subPath;
      } else {
        key = path.posix.relative(configMount.m.mountPath, configPath);
      }
      if (volume.configMap.items) {
        const item = volume.configMap.items.find((it) => it.path === key);
        key = item ? item.key : null;
      }
      const cmName = volume.configMap.name;
      const cm = configMaps.find(({ obj: o }) => o.metadata && o.metadata.name === cmName);
      if (!expect(cm, index, [...tp, "volumes"], `ConfigMap '${cmName}' is not in the manifest`)) return;
      const data = cm.obj.data || {};
      if (
        !expect(
          key !== null && key in data,
          cm.index,
          ["data"],
          `ConfigMap '${cmName}' has no key for ${configPath} (the command's -f)`,
        )
      )
        return;

      let config;
      try {
        config = lower(YAML.parse(data[key], { uniqueKeys: true }));
      } catch (e) {
        problem(cm.index, ["data", key], `the configuration is no valid YAML: ${e.message}`);
        return;
      }
      const cfg = (p) =>
        p.reduce((o, k) => (o && typeof o === "object" ? o[k.toLowerCase()] : undefined), config);
      const dp = ["data", key];
      const port = cfg(["Port"]);
      const dev = {
        enabled: cfg(["DevServer", "Enabled"]) ?? defaults.devServer.enabled,
        port: cfg(["DevServer", "Port"]) ?? defaults.devServer.port,
        healthPath: cfg(["DevServer", "HealthPath"]) ?? defaults.devServer.healthPath,
        metricsPath: cfg(["DevServer", "MetricsPath"]) ?? defaults.devServer.metricsPath,
        enableMetrics: cfg(["DevServer", "EnableMetrics"]) ?? defaults.devServer.enableMetrics,
        drainDelay: seconds(cfg(["DevServer", "DrainDelay"]) ?? defaults.devServer.drainDelay),
      };
      const timeout = (cfg(["Timeout"]) ?? defaults.timeoutMs) / 1000;
      expect(Number.isInteger(port), cm.index, dp, "the configuration has no Port");
      pod.port = port;
      expect(!Number.isNaN(dev.drainDelay), cm.index, dp, "DevServer.DrainDelay is no duration (5s, 500ms)");
      const target = String(cfg(["cascading-grpc", "target"]) || "");
      const targetHost = target.replace(/^dns:\/*/, "").replace(/:\d+$/, "");
      expect(
        target && !isLoopback(targetHost),
        cm.index,
        dp,
        `cascading-grpc.target '${target}' is on loopback: no backend listens in the pod`,
      );

      // Ports: the API and the diagnostics endpoint are declared.
      const apiPort = (c.ports || []).find((p) => p.containerPort === port);
      expect(apiPort, index, [...cp, "ports"], `no container port is the configuration's Port ${port}`);
      const devPort = (c.ports || []).find((p) => p.containerPort === dev.port);

      // Probes: HTTP on the health path of the diagnostics port.
      for (const kind of ["readinessProbe", "livenessProbe", "startupProbe"]) {
        const probe = c[kind];
        if (!probe) continue;
        const pp = [...cp, kind];
        if (
          !expect(
            !probe.exec,
            index,
            [...pp, "exec"],
            "the image holds the service alone: no command can run in it, probe over HTTP",
          )
        )
          continue;
        if (!expect(probe.httpGet, index, pp, "probe the health path over HTTP (httpGet)")) continue;
        const declared = resolvePort(c, probe.httpGet.port);
        expect(
          declared,
          index,
          [...pp, "httpGet", "port"],
          `port '${probe.httpGet.port}' is not declared by the container`,
        );
        expect(
          dev.enabled,
          cm.index,
          dp,
          `${kind} needs the diagnostics endpoint, but DevServer.Enabled is false`,
        );
        expect(
          !declared || declared.containerPort === dev.port,
          index,
          [...pp, "httpGet", "port"],
          `port '${probe.httpGet.port}' is ${declared && declared.containerPort}, the diagnostics endpoint (DevServer.Port) is ${dev.port}`,
        );
        expect(
          probe.httpGet.path === dev.healthPath,
          index,
          [...pp, "httpGet", "path"],
          `path ${probe.httpGet.path} is not the configuration's DevServer.HealthPath ${dev.healthPath}`,
        );
      }
      for (const hook of ["preStop", "postStart"]) {
        const h = c.lifecycle && c.lifecycle[hook];
        if (h)
          expect(
            !h.exec,
            index,
            [...cp, "lifecycle", hook, "exec"],
            "the image holds the service alone: no command can run in it",
          );
      }

      // Scrape annotations point at the metrics path of the diagnostics port.
      const annotations = (template.metadata && template.metadata.annotations) || {};
      const ap = [stateKey, "template", "metadata", "annotations"];
      if (annotations["prometheus.io/port"] !== undefined) {
        const scrape = resolvePort(c, annotations["prometheus.io/port"]);
        expect(
          scrape && scrape.containerPort === dev.port,
          index,
          [...ap, "prometheus.io/port"],
          `metrics are on the diagnostics port ${dev.port} (declared: ${devPort ? "yes" : "no"})`,
        );
      }
      if (annotations["prometheus.io/path"] !== undefined) {
        expect(
          annotations["prometheus.io/path"] === dev.metricsPath && dev.enableMetrics,
          index,
          [...ap, "prometheus.io/path"],
          `metrics path is DevServer.MetricsPath ${dev.metricsPath}${dev.enableMetrics ? "" : ", and EnableMetrics is false"}`,
        );
      }

      // Read-only root; every path the service writes is a writable volume.
      expect(
        security.readOnlyRootFilesystem === true,
        index,
        [...cp, "securityContext", "readOnlyRootFilesystem"],
        "the root file system is not read-only",
      );
      const runAsNonRoot = security.runAsNonRoot ?? podSecurity.runAsNonRoot;
      const runAsUser = security.runAsUser ?? podSecurity.runAsUser;
      expect(runAsNonRoot === true, index, [...tp, "securityContext"], "runAsNonRoot is not set");
      expect(
        image.user === null || runAsUser === undefined || String(runAsUser) === image.user.split(":")[0],
        index,
        [...tp, "securityContext", "runAsUser"],
        `runAsUser ${runAsUser} is not the image's user ${image.user}`,
      );
      const tmpEnv = (c.env || []).find((e) => e.name === "TMPDIR");
      const writable = {
        logs: path.posix.resolve(workdir, String(cfg(["Log", "Path"]) ?? defaults.logPath)),
        uploads: path.posix.resolve(workdir, defaults.uploadDir),
        "temporary files (TMPDIR)": tmpEnv && tmpEnv.value ? tmpEnv.value : defaults.tmpDir,
      };
      for (const [what, dir] of Object.entries(writable)) {
        const m = mountFor(dir + "/x");
        const v = m && volumes[m.m.name];
        const writableVolume = v && (v.emptyDir || v.persistentVolumeClaim || v.ephemeral || v.hostPath);
        expect(
          m && !m.m.readOnly && writableVolume,
          index,
          [...cp, "volumeMounts"],
          `${what} go to ${dir}: mount a writable volume there (the root is read-only)`,
        );
      }

      // The stop: readiness sees the 503 within DrainDelay; the grace period
      // outlasts the preStop hook, the delay and the drain.
      const readiness = c.readinessProbe;
      if (readiness) {
        const sees = (readiness.periodSeconds ?? 10) * (readiness.failureThreshold ?? 3);
        expect(
          dev.drainDelay >= sees,
          cm.index,
          dp,
          `DevServer.DrainDelay is ${dev.drainDelay}s: the readiness probe needs up to ${sees}s (periodSeconds x failureThreshold) to see the 503 before the listener closes`,
        );
      }
      const preStop =
        (c.lifecycle &&
          c.lifecycle.preStop &&
          c.lifecycle.preStop.sleep &&
          c.lifecycle.preStop.sleep.seconds) ||
        0;
      const drain = Math.max(5, timeout + 1);
      const needed = preStop + dev.drainDelay + drain;
      const grace = podBody.terminationGracePeriodSeconds ?? 30;
      expect(
        grace > needed,
        index,
        [...tp, "terminationGracePeriodSeconds"],
        `${grace}s: the stop may take ${needed}s (preStop ${preStop}s + DrainDelay ${dev.drainDelay}s + drain ${drain}s)`,
      );
    });
  }

  for (const { index, obj } of byKind("Service")) {
    const { key, body } = desired(obj);
    const selected = pods.filter((p) => selects({ matchLabels: body.selector || {} }, p.labels));
    if (
      !expect(selected.length > 0, index, [key, "selector"], "the selector matches no pod of the manifest")
    )
      continue;
    (body.ports || []).forEach((port, pi) => {
      const target = port.targetPort ?? port.port;
      for (const pod of selected) {
        const declared = resolvePort(pod.container, target);
        expect(
          declared,
          index,
          [key, "ports", pi, "targetPort"],
          `target port '${target}' is not declared by container '${pod.container.name}'`,
        );
        expect(
          !declared || pod.port === undefined || declared.containerPort === pod.port,
          index,
          [key, "ports", pi, "targetPort"],
          `target port '${target}' is ${declared && declared.containerPort}, not the API's Port ${pod.port}: the diagnostics port is not for the public`,
        );
      }
    });
  }

  for (const { index, obj } of byKind("HorizontalPodAutoscaler")) {
    const { key, body } = desired(obj);
    const ref = body.scaleTargetRef || {};
    const target = deployments.find(
      ({ obj: d }) =>
        ref.kind === "Deployment" &&
        ref.apiVersion === d.apiVersion &&
        d.metadata &&
        d.metadata.name === ref.name,
    );
    if (
      !expect(
        target,
        index,
        [key, "scaleTargetRef"],
        `scales ${ref.apiVersion} ${ref.kind} '${ref.name}', which is not in the manifest`,
      )
    )
      continue;
    expect(
      (body.minReplicas ?? 1) <= body.maxReplicas,
      index,
      [key, "minReplicas"],
      "minReplicas is above maxReplicas",
    );
    for (const [mi, metric] of (body.metrics || []).entries()) {
      if (metric.type !== "Resource" || !metric.resource) continue;
      const name = metric.resource.name;
      for (const pod of pods.filter((p) => p.index === target.index)) {
        expect(
          pod.resources.requests && pod.resources.requests[name] !== undefined,
          index,
          [key, "metrics", mi],
          `the autoscaler measures ${name} against requests, and container '${pod.container.name}' requests no ${name}`,
        );
      }
    }
  }

  problems.sort((a, b) => a.line - b.line);
  return { problems, checks, objects };
}

module.exports = { check };

if (require.main === module) {
  const manifestFile = path.resolve(process.argv[2] || path.join(top, "deploy", "qel-bff-api.yaml"));
  const dockerFile = path.resolve(process.argv[3] || path.join(top, "Dockerfile"));
  const { problems, checks, objects } = check(manifestFile, dockerFile);
  for (const p of problems) console.log(p.text);
  if (problems.length) {
    console.log(`${shown(manifestFile)}: ${problems.length} problem(s)`);
    process.exit(1);
  }
  const kinds = objects.map(({ obj }) => obj.kind).join(", ");
  console.log(
    `${shown(manifestFile)}: ${objects.length} objects (${kinds}) valid against the Kubernetes schemas, no unknown fields, ${checks} cross-checks passed`,
  );
}
