// The reference side of the embedding benchmark: the same model and token ids
// through onnxruntime-node, with the same thread settings and the same masked
// mean pooling, timed per batch.
//   node ort_node_bench.js MODEL_PATH REQUEST_JSON
// REQUEST_JSON: {"rows": [[ids...], ...], "pad": 1, "threads": N, "warmup": W, "runs": R}
const fs = require('fs');
const ort = require('onnxruntime-node');

async function main() {
  const [modelPath, requestPath] = process.argv.slice(2);
  const req = JSON.parse(fs.readFileSync(requestPath, 'utf8'));
  const session = await ort.InferenceSession.create(modelPath, {
    intraOpNumThreads: req.threads, interOpNumThreads: 1, executionMode: 'sequential',
    graphOptimizationLevel: 'all',
    extra: { session: { intra_op: { allow_spinning: '0' }, inter_op: { allow_spinning: '0' } } },
  });
  const rows = req.rows;
  const runOnce = async () => {
    const cols = Math.max(1, ...rows.map((r) => r.length));
    const ids = new BigInt64Array(rows.length * cols).fill(BigInt(req.pad));
    const mask = new BigInt64Array(rows.length * cols);
    rows.forEach((r, i) => r.forEach((id, j) => { ids[i * cols + j] = BigInt(id); mask[i * cols + j] = 1n; }));
    const feeds = {
      input_ids: new ort.Tensor('int64', ids, [rows.length, cols]),
      attention_mask: new ort.Tensor('int64', mask, [rows.length, cols]),
    };
    if (session.inputNames.includes('token_type_ids')) {
      feeds.token_type_ids = new ort.Tensor('int64', new BigInt64Array(rows.length * cols), [rows.length, cols]);
    }
    const out = (await session.run(feeds)).last_hidden_state;
    const dim = out.dims[2];
    return rows.map((r, i) => {
      const v = new Float32Array(dim);
      for (let j = 0; j < r.length; j++) for (let d = 0; d < dim; d++) v[d] += out.data[(i * cols + j) * dim + d];
      for (let d = 0; d < dim; d++) v[d] /= r.length;
      return v;
    });
  };
  for (let i = 0; i < req.warmup; i++) await runOnce();
  // The best run: the machine's other load only ever adds time.
  let best = Infinity;
  for (let i = 0; i < req.runs; i++) {
    const start = process.hrtime.bigint();
    await runOnce();
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
  }
  process.stdout.write(JSON.stringify({ secondsPerBatch: best }));
}

main().catch((e) => { console.error(e); process.exit(1); });
