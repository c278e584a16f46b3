#!/usr/bin/env node
// Writes sanitize_vectors.json: URL texts and what tracking-parameter removal
// makes of them when written with Node's WHATWG URL and URLSearchParams (the
// same steps: parse, split the query as a form, drop utm_*, mtm_* and the
// fixed keys by their lower-cased names, and re-serialise only when
// something was dropped).
// Run from this folder: node gen_sanitize_vectors.js > sanitize_vectors.json
'use strict';

const TRACKING = new Set([
  '_ref', 'ref_src', 'ncid', 'fbclid', '_openstat', 'fb_action_ids', 'fb_action_types', 'fb_ref', 'fb_source',
  'fb_comment_id', 'hmb_campaign', 'hmb_medium', 'hmb_source', 'gclid', 'dclid', 'gbraid', 'wbraid', 'gclsrc',
  'itm_campaign', 'itm_medium', 'itm_source', 'campaign_id', 'campaign_medium', 'campaign_name', 'campaign_source',
  'campaign_term', 'campaign_content', 'srsltid', 'yclid', 'ysclid', 'twclid', 'msclkid', 'mc_cid', 'mc_eid',
  'mc_tc', 'hsa_cam', '_hsenc', '_hsmi', '__hssc', '__hstc', '__hsfp', 'hsctatracking', 'wickedid', 'rb_clickid',
  'oly_anon_id', 'oly_enc_id', 'vero_id', 'vero_conv', 'mkt_tok', 'sc_cid', '_bhlid', '_branch_match_id',
  '_branch_referrer', '__readwiselocation',
]);

function isTracking(name) {
  const lower = name.toLowerCase();
  return lower.startsWith('utm_') || lower.startsWith('mtm_') || TRACKING.has(lower);
}

function sanitize(input) {
  let u;
  try {
    u = new URL(input);
  } catch {
    return input;
  }
  if (u.search === '') return input;
  const pairs = [...new URLSearchParams(u.search)];
  const kept = pairs.filter(([name]) => !isTracking(name));
  if (kept.length === pairs.length) return input;
  u.search = new URLSearchParams(kept).toString();
  return u.href;
}

const origins = [
  'http://example.com', 'https://EXAMPLE.com:443', 'https://example.com:8443', 'http://bücher.de',
  'https://日本語.jp', 'http://[2001:DB8::1]', 'http://[::1]:8080', 'http://192.168.0.1', 'https://user:pw@h.example',
  'HTTP://MiXeD.Example.COM', 'ftp://files.example', 'mailto:someone@example.com', 'foo://opaque.host',
];
const paths = ['', '/', '/a/b', '/p%7e/x y', '/ä/ö', '/a/../b'];
const pieces = [
  'utm_source=feed', 'UTM_Medium=x', 'mtm_campaign=z', 'fbclid=abc', 'FBCLID=1', 'Mc_Cid=2', 'gclid', 'id=5',
  'q=a%20b', 'q=a+b', 'name=%E2%9C%93', 'x=%zz', 'k=v=w', '=', '=val', '', 'flag', 'utm', 'xutm_source=1',
  'utm_=1', '%75tm_source=enc', 'a+b=c+d', 'emoji=😀', 'ref_src=twsrc', 'ID=7', 'ſ=long-s', 'İ=dotted',
  '__readwiselocation=1', 'mkt_tok=t', 'sp%20ace=1', 'sl/ash=?', 'amp%26=1',
];
const fragments = ['', '#top', '#a b', '#utm_source=x', '#'];

let seed = 20240601;
function rand(n) {
  seed = (seed * 1103515245 + 12345) >>> 0;
  return (seed >>> 8) % n;
}

const inputs = new Set([
  '', 'not a url ?utm_source=1', '/path?utm_source=x', '//example.com/?fbclid=1', 'example.com/?utm_source=1',
  'http://example.com?', 'http://example.com/?', 'http://example.com/?&&', 'http://example.com/?utm_source',
  'javascript:alert(1)?utm_source=x', 'http://example.com/?a=1&utm_id=2#frag', 'https://h/a?fbclid=1',
]);
for (const o of origins) for (const p of paths) inputs.add(o + p + '?utm_source=a&keep=1');
while (inputs.size < 1000) {
  const o = origins[rand(origins.length)];
  const p = o.startsWith('mailto:') ? '' : paths[rand(paths.length)];
  const n = 1 + rand(5);
  const q = [];
  for (let i = 0; i < n; i++) q.push(pieces[rand(pieces.length)]);
  inputs.add(o + p + '?' + q.join('&') + fragments[rand(fragments.length)]);
}

const vectors = [...inputs].map((input) => ({ input, output: sanitize(input) }));
process.stdout.write(JSON.stringify({ generator: `node ${process.version}`, vectors }, null, 1) + '\n');
