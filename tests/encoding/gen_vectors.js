#!/usr/bin/env node
// Writes encoding_vectors.json from Node's TextDecoder:
// - labels: Node's copy of the Encoding Standard's label table;
// - decode: well-formed texts in several encodings (every Shift_JIS and
//   EUC-JP code of the two index tables included) and their decoding;
// - page: the page fetch's charset rule (label, byte-order mark, UTF-8,
//   then Shift_JIS, then EUC-JP) on a matrix of bodies and headers.
// Node decodes windows-1252 and its labels as ISO-8859-1 (0x93 -> U+0093);
// the Standard maps 0x80-0x9F as below, and the Standard holds. Inputs are
// well-formed where Node's stock converters differ from the Standard on
// malformed bytes (the C++ tests cover those cases from the Standard).
// x-user-defined and the replacement encoding are not offered by Node's
// TextDecoder; the replacement case is written from the Standard.
// Run from this folder: node gen_vectors.js > encoding_vectors.json
'use strict';

process.noDeprecation = true;
const source = process.binding('natives')['internal/encoding'];
const table = source.match(/const encodings = new SafeMap\(\[([\s\S]*?)\]\);/)[1];
const labels = [...table.matchAll(/\[\s*'([^']+)'\s*,\s*'([^']+)'\s*\]/g)].map((m) => [m[1], m[2]]);
if (labels.length < 200) throw new Error('label table not found in this Node');
const labelMap = new Map(labels);

const WINDOWS_1252_80_9F = [
  0x20ac, 0x0081, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008d,
  0x017d, 0x008f, 0x0090, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a,
  0x0153, 0x009d, 0x017e, 0x0178,
];

function decodeAs(name, bytes, { fatal = false } = {}) {
  // Node refuses to build this decoder; the Standard gives one U+FFFD for
  // any input that is not empty.
  if (name === 'replacement') return bytes.length ? '\ufffd' : '';
  const text = new TextDecoder(name, { fatal, ignoreBOM: true }).decode(Uint8Array.from(bytes));
  if (name !== 'windows-1252') return text;
  return [...text].map((c) => {
    const cp = c.codePointAt(0);
    return cp >= 0x80 && cp <= 0x9f ? String.fromCodePoint(WINDOWS_1252_80_9F[cp - 0x80]) : c;
  }).join('');
}

// The Standard's decode: a byte-order mark wins and is dropped.
function decodeWithBom(name, bytes, opts) {
  if (bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) return decodeAs('utf-8', bytes.slice(3), opts);
  if (bytes[0] === 0xfe && bytes[1] === 0xff) return decodeAs('utf-16be', bytes.slice(2), opts);
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return decodeAs('utf-16le', bytes.slice(2), opts);
  return decodeAs(name, bytes, opts);
}

function clean(bytes, name) {
  try {
    return decodeWithBom(name, bytes, { fatal: true });
  } catch {
    return null;
  }
}

function pageRule(contentType, bytes) {
  const ct = /^[\x20-\x7e\t]*$/.test(contentType) ? contentType.toLowerCase() : '';
  const at = ct.indexOf('charset=');
  if (at >= 0) {
    const label = ct.slice(at + 8).split(';')[0].replace(/^[ \t]+|[ \t]+$/g, '');
    const name = labelMap.get(label.replace(/^[\t\n\f\r ]+|[\t\n\f\r ]+$/g, ''));
    if (name) return decodeWithBom(name, bytes);
  }
  try {
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(Uint8Array.from(bytes));
  } catch {}
  const sjis = clean(bytes, 'shift_jis');
  if (sjis !== null) return sjis;
  const eucjp = clean(bytes, 'euc-jp');
  if (eucjp !== null) return eucjp;
  return decodeWithBom('shift_jis', bytes);
}

const hex = (bytes) => bytes.map((b) => b.toString(16).padStart(2, '0')).join('');
const utf8 = (s) => [...Buffer.from(s, 'utf8')];

// Every code of the index tables, in table order.
function allSjis() {
  const out = [];
  for (let lead = 0x81; lead <= 0xfc; lead++) {
    if (lead >= 0xa0 && lead <= 0xdf) continue;
    for (let trail = 0x40; trail <= 0xfc; trail++) {
      if (trail === 0x7f) continue;
      const s = [...new TextDecoder('shift_jis').decode(Uint8Array.from([lead, trail]))];
      if (s.length === 1 && s[0] !== '\ufffd') out.push(lead, trail);
    }
  }
  for (let b = 0xa1; b <= 0xdf; b++) out.push(b);
  return out;
}
function allEucJp() {
  const out = [];
  const d = new TextDecoder('euc-jp');
  for (let lead = 0xa1; lead <= 0xfe; lead++)
    for (let trail = 0xa1; trail <= 0xfe; trail++) {
      const s = [...d.decode(Uint8Array.from([lead, trail]))];
      if (s.length === 1 && s[0] !== '\ufffd') out.push(lead, trail);
    }
  for (let lead = 0xa1; lead <= 0xa1 + 76; lead++)
    for (let trail = 0xa1; trail <= 0xfe; trail++) {
      const s = [...d.decode(Uint8Array.from([0x8f, lead, trail]))];
      if (s.length === 1 && s[0] !== '\ufffd') out.push(0x8f, lead, trail);
    }
  for (let b = 0xa1; b <= 0xdf; b++) out.push(0x8e, b);
  return out;
}
const upperHalf = [...Array(128).keys()].map((i) => 0x80 + i);

const decode = [];
const addDecode = (name, bytes) => decode.push({ encoding: name, bytes: hex(bytes), text: decodeAs(name, bytes) });
addDecode('shift_jis', allSjis());
addDecode('euc-jp', allEucJp());
addDecode('shift_jis', [0x41, 0x5c, 0x7e, 0xf0, 0x40, 0xf9, 0xfc]);  // ASCII stays; user-defined area
addDecode('utf-8', utf8('naïve 日本語 😀'));
addDecode('utf-16le', [0x3d, 0xd8, 0x00, 0xde, 0x41, 0x00]);
addDecode('utf-16be', [0xd8, 0x3d, 0xde, 0x00, 0x00, 0x41]);
addDecode('windows-1252', upperHalf);
addDecode('windows-1251', upperHalf.filter((b) => b !== 0x98));
addDecode('iso-8859-2', upperHalf);
addDecode('koi8-r', upperHalf);
addDecode('ibm866', upperHalf);
addDecode('gbk', [0xd6, 0xd0, 0xce, 0xc4]);
addDecode('gb18030', [0x81, 0x30, 0x81, 0x30, 0xd6, 0xd0]);
addDecode('big5', [0xa4, 0xa4, 0xa4, 0xe5]);
addDecode('euc-kr', [0xc7, 0xd1, 0xb1, 0xb9, 0xbe, 0xee]);
addDecode('iso-2022-jp', [0x1b, 0x24, 0x42, 0x46, 0x7c, 0x4b, 0x5c, 0x1b, 0x28, 0x42, 0x41]);

const sjisText = [0x93, 0xfa, 0x96, 0x7b, 0x8c, 0xea, 0x82, 0xcc, 0x83, 0x65, 0x83, 0x4c, 0x83, 0x58, 0x83, 0x67];
const eucjpText = [0xc6, 0xfc, 0xcb, 0xdc, 0xb8, 0xec, 0xa4, 0xce, 0xa5, 0xc6, 0xa5, 0xad, 0xa5, 0xb9, 0xa5, 0xc8];
const page = [];
const addPage = (name, contentType, bytes) =>
  page.push({ name, content_type: contentType, bytes: hex(bytes), html: pageRule(contentType, bytes) });
addPage('labelled Shift_JIS, bytes also valid UTF-8', 'text/html; charset=Shift_JIS', utf8('café'));
addPage('unlabelled Shift_JIS', 'text/html', sjisText);
addPage('unlabelled EUC-JP, malformed as Shift_JIS', 'text/html', eucjpText);
addPage('no Content-Type at all', '', eucjpText);
addPage('FF FE under iso-8859-1', 'text/html; charset=iso-8859-1', [0xff, 0xfe, 0x41, 0x00, 0x42, 0x30]);
addPage('FE FF under Shift_JIS', 'text/html; charset=shift_jis', [0xfe, 0xff, 0x30, 0x42]);
addPage('EF BB BF under EUC-JP', 'text/html; charset=euc-jp', [0xef, 0xbb, 0xbf, ...utf8('x')]);
addPage('quoted label, valid UTF-8', 'text/html; charset="utf-8"', utf8('ünï'));
addPage('quoted label, Shift_JIS bytes', 'text/html; charset="utf-8"', sjisText);
addPage('unknown label, valid UTF-8', 'text/html; charset=x-unknown', utf8('ok'));
addPage('UTF-8 byte-order mark kept without a label', 'text/html', [0xef, 0xbb, 0xbf, ...utf8('hi')]);
addPage('CHARSET in capitals', 'TEXT/HTML; CHARSET=UTF-8', sjisText);
addPage('label with blanks and a later parameter', 'text/html; charset= euc-jp ; q=1', eucjpText);
addPage('windows-1252 through iso-8859-1', 'text/html; charset=iso-8859-1', [0x93, 0x41, 0x94, 0x80, 0xe9]);
addPage('windows-1252 through ascii', 'text/plain; charset=ascii', [0x93, 0x9f]);
addPage('replacement label', 'text/html; charset=iso-2022-kr', utf8('anything'));
addPage('empty body', 'text/html', []);
addPage('UTF-16LE label', 'text/html; charset=utf-16', [0x42, 0x30, 0x44, 0x30]);
addPage('Latin-1 bytes without a label', 'text/html', [0x63, 0x61, 0x66, 0xe9]);

process.stdout.write(JSON.stringify({ generator: `node ${process.version}`, labels, decode, page }, null, 1) + '\n');
