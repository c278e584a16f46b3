// Independent path into ONNX Runtime for the tests: runs a model through
// onnxruntime-node's JavaScript API on given token ids and prints the masked
// mean-pooled, L2-normalised vectors as JSON.
//   node oracle.js MODEL_PATH REQUEST_JSON
// REQUEST_JSON: {"rows": [[ids...], ...], "pad": 1, "tokenTypes": true, "threads": 1}
const fs = require('fs');
const ort = require('onnxruntime-node');

async function main() {
  const [modelPath, requestPath] = process.argv.slice(2);
  const req = JSON.parse(fs.readFileSync(requestPath, 'utf8'));
  const session = await ort.InferenceSession.create(modelPath, {
    intraOpNumThreads: req.threads || 1, interOpNumThreads: 1, executionMode: 'sequential',
  });
  const rows = req.rows;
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
  const vectors = rows.map((r, i) => {
    const v = new Float64Array(dim);
    for (let j = 0; j < r.length; j++) for (let d = 0; d < dim; d++) v[d] += out.data[(i * cols + j) * dim + d];
    for (let d = 0; d < dim; d++) v[d] /= r.length;
    const norm = Math.sqrt(v.reduce((s, x) => s + x * x, 0));
    return Array.from(v, (x) => x / norm);
  });
  process.stdout.write(JSON.stringify({ dims: out.dims, vectors }));
}

main().catch((e) => { console.error(e); process.exit(1); });
