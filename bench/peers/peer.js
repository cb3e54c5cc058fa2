// One measurement of a peer queue on a server the calling bench started:
//   node peer.js graphile-worker|bullmq single|drain URL JOBS
// single  JOBS jobs added one call at a time, each awaited before the next: jobs/s.
// drain   JOBS no-op jobs added beforehand in batches of 1,000, then one worker at concurrency 8
//         started in this process; jobs/s from the worker's start, and from the first job taken, to
//         the last job completed. Every job must have run exactly once and none may be left.
// Prints one JSON line on stdout; exits non-zero (with the reason on stderr) when a check fails.
// Each run first clears what the peer left in the server before (its schema, or its queue's keys).
"use strict";
const fs = require("fs");
const path = require("path");

const [peer, mode, url, jobsArg] = process.argv.slice(2);
const JOBS = Number(jobsArg);
const CONCURRENCY = 8;
const BATCH = 1000;
const QUEUE = "kestro-bench";
// A run that makes no progress this long (a server that does not answer, a job that never completes)
// fails rather than hanging the bench.
const STALL_SECONDS = 60;

function version(name) {
  const file = path.join(__dirname, "node_modules", name, "package.json");
  return JSON.parse(fs.readFileSync(file, "utf8")).version;
}

function fail(message) {
  process.stderr.write(`${peer} ${mode}: ${message}\n`);
  process.exit(1);
}

function now() {
  return Number(process.hrtime.bigint()) / 1e9;
}

let lastProgress = now();
let progressed = 0;
function progress() {
  lastProgress = now();
  progressed++;
}
setInterval(() => {
  if (now() - lastProgress > STALL_SECONDS) {
    fail(`no progress for ${STALL_SECONDS} s (${progressed} jobs added or completed so far)`);
  }
}, 1000).unref();

// Each job's runs counted by id: every id added must have run exactly once, and nothing else.
function checkOnce(ids, runs) {
  let missing = 0;
  let repeated = 0;
  for (const id of ids) {
    const n = runs.get(id) || 0;
    if (n === 0) missing++;
    else if (n > 1) repeated++;
  }
  const unknown = [...runs.keys()].filter((id) => !ids.has(id)).length;
  if (missing || repeated || unknown || ids.size !== JOBS) {
    fail(`exactly-once check failed: ${ids.size} ids added of ${JOBS}, ${missing} never ran, ` +
         `${repeated} ran more than once, ${unknown} unknown ids ran`);
  }
}

// A drain's bookkeeping: each job's runs by id, and the clock from the worker's start and from the first
// job taken to the last one completed (`done` settles then).
function tally() {
  let open;
  const t = { runs: new Map(), started: now(), first: null, last: null, completed: 0 };
  t.done = new Promise((resolve) => { open = resolve; });
  t.ran = (id) => {
    if (t.first === null) t.first = now();
    t.runs.set(id, (t.runs.get(id) || 0) + 1);
  };
  t.completedOne = () => {
    progress();
    if (++t.completed === JOBS) {
      t.last = now();
      open();
    }
  };
  // jobs/s from the first job taken, and from the worker's start
  t.rates = (out) => {
    out.rate = JOBS / (t.last - t.first);
    out.rate_from_start = JOBS / (t.last - t.started);
  };
  return t;
}

async function graphile() {
  const { run, makeWorkerUtils, Logger } = require("graphile-worker");
  const { Client } = require("pg");
  // Errors only: the worker's info lines would mix with the result line.
  const logger = new Logger(() => (level, message) => {
    if (level === "error") process.stderr.write(`graphile-worker: ${message}\n`);
  });
  const admin = new Client({ connectionString: url });
  await admin.connect();
  await admin.query("DROP SCHEMA IF EXISTS graphile_worker CASCADE");
  const utils = await makeWorkerUtils({ connectionString: url, logger });
  await utils.migrate();
  const out = { peer: "graphile-worker", version: version("graphile-worker"), mode, jobs: JOBS };
  if (mode === "single") {
    await utils.addJob("nothing", {}); // the pool's connection is open and warm
    const started = now();
    for (let i = 0; i < JOBS; i++) {
      await utils.addJob("nothing", {});
      progress();
    }
    out.rate = JOBS / (now() - started);
    await utils.release();
  } else {
    const ids = new Set();
    for (let at = 0; at < JOBS; at += BATCH) {
      const specs = Array.from({ length: Math.min(BATCH, JOBS - at) }, () => ({ identifier: "nothing", payload: {} }));
      for (const job of await utils.addJobs(specs)) ids.add(String(job.id));
      progress();
    }
    await utils.release();
    const t = tally();
    const runner = await run({
      connectionString: url,
      concurrency: CONCURRENCY,
      noHandleSignals: true,
      logger,
      taskList: {
        nothing: async (_payload, helpers) => t.ran(String(helpers.job.id)),
      },
    });
    runner.events.on("job:success", t.completedOne);
    runner.events.on("job:error", ({ error }) => fail(`a job failed: ${error}`));
    await t.done;
    await runner.stop();
    checkOnce(ids, t.runs);
    const left = (await admin.query("SELECT count(*)::int AS n FROM graphile_worker.jobs")).rows[0].n;
    if (left) fail(`${left} jobs left in the queue after the drain`);
    t.rates(out);
  }
  await admin.query("DROP SCHEMA IF EXISTS graphile_worker CASCADE");
  await admin.end();
  return out;
}

function redisOptions() {
  const u = new URL(url);
  return {
    host: u.hostname,
    port: Number(u.port || 6379),
    db: Number(u.pathname.slice(1) || 0),
    username: u.username ? decodeURIComponent(u.username) : undefined,
    password: u.password ? decodeURIComponent(u.password) : undefined,
    maxRetriesPerRequest: null, // what a Worker's connection needs
  };
}

async function bullmq() {
  const { Queue, Worker } = require("bullmq");
  const connection = redisOptions();
  const queue = new Queue(QUEUE, { connection });
  await queue.obliterate({ force: true });
  const out = { peer: "bullmq", version: version("bullmq"), mode, jobs: JOBS };
  if (mode === "single") {
    await queue.add("nothing", {}); // the connection is open and its scripts loaded
    const started = now();
    for (let i = 0; i < JOBS; i++) {
      await queue.add("nothing", {});
      progress();
    }
    out.rate = JOBS / (now() - started);
  } else {
    const ids = new Set();
    for (let at = 0; at < JOBS; at += BATCH) {
      const batch = Array.from({ length: Math.min(BATCH, JOBS - at) }, () => ({ name: "nothing", data: {} }));
      for (const job of await queue.addBulk(batch)) ids.add(job.id);
      progress();
    }
    const t = tally();
    const worker = new Worker(QUEUE, async (job) => t.ran(job.id), { connection, concurrency: CONCURRENCY });
    worker.on("completed", t.completedOne);
    worker.on("failed", (_job, error) => fail(`a job failed: ${error}`));
    worker.on("error", (error) => fail(`worker error: ${error}`));
    await t.done;
    await worker.close();
    checkOnce(ids, t.runs);
    const counts = await queue.getJobCounts("completed", "failed", "active", "wait", "delayed", "prioritized");
    if (counts.completed !== JOBS || counts.failed || counts.active || counts.wait || counts.delayed || counts.prioritized) {
      fail(`queue counts after the drain: ${JSON.stringify(counts)}`);
    }
    t.rates(out);
  }
  await queue.obliterate({ force: true });
  await queue.close();
  return out;
}

async function main() {
  if (!["single", "drain"].includes(mode) || !url || !(JOBS > 0)) {
    fail("usage: node peer.js graphile-worker|bullmq single|drain URL JOBS");
  }
  const measure = { "graphile-worker": graphile, bullmq }[peer];
  if (!measure) fail(`unknown peer ${peer}`);
  const out = await measure();
  process.stdout.write(JSON.stringify(out) + "\n");
  process.exit(0);
}

main().catch((error) => fail(error && error.stack ? error.stack : String(error)));
