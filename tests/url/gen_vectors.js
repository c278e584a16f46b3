#!/usr/bin/env node
// Writes url_vectors.json: for each (input, base) the result of Node's
// built-in WHATWG URL class, which the C++ parser must reproduce.
// Run from this folder: node gen_vectors.js > url_vectors.json
'use strict';

const bases = [null, 'http://example.com/a/b/c?q=1#f', 'file:///C:/dir/file.txt', 'https://user:pw@h.example:8443/x/y/', 'mailto:someone@example.com'];

const inputs = [
  // plain absolute
  'http://example.com', 'HTTP://EXAMPLE.COM/', 'https://Example.COM/Path/Ä?Q=Ü#Frä', 'http://example.com:80/', 'https://example.com:443/x',
  'http://example.com:8080/', 'http://example.com:/', 'http://example.com:65535', 'http://example.com:65536', 'http://example.com:8a',
  'ftp://ftp.example.com:21/pub', 'ws://h:80/', 'wss://h:443/', 'http://h/a b', 'http://h/a"b<c>d`e{f}g^h|i',
  'http://h/?a b"c<d>e\'f', 'http://h/#a b"c<d>e`f', 'http://h/%zz%41', 'http://h/a/./b/../c', 'http://h/a/%2e/b/%2E%2e/c',
  'http://h/a/..', 'http://h/a/.', 'http://h/..', 'http://h//x//y', 'http:\\\\h\\a\\b', 'http:/h/x', 'http:h/x', 'http:///h/x',
  '  http://h/trim  ', 'ht\ttp://h/\nx', '\u0000http://h/', 'http://user:pass@h/', 'http://us er:pa:ss@h/', 'http://a@b@h/',
  'http://@h/', 'http://:@h/', 'http://user@/x', 'http:// h/', 'http://h%20x/', 'http://h#x/', 'http://[::1]/', 'http://[::1]:8080/',
  'http://[2001:db8:0:0:0:0:2:1]/', 'http://[2001:DB8::0:1]/', 'http://[::ffff:192.168.0.1]/', 'http://[1:0:0:2::3:0]/', 'http://[::]/',
  'http://[1::]/', 'http://[::1::]/', 'http://[1:2:3:4:5:6:7:8:9]/', 'http://[::1.2.3.4.5]/', 'http://[::01.2.3.4]/', 'http://[x]/',
  'http://[::1/', 'http://192.168.0.1/', 'http://0x7f.1/', 'http://0177.0.0.1/', 'http://2130706433/', 'http://127.1/',
  'http://256.0.0.1/', 'http://1.2.3.4.5/', 'http://1.2.3.08/', 'http://foo.0x/', 'http://1..2/', 'http://1.2.3.4./', 'http://4294967296/',
  'http://0x100000000/', 'http://example.123/', 'http://b%C3%BCcher.de/', 'http://bücher.de/', 'http://xn--bcher-kva.de/', 'http://BÜCHER.de/',
  'http://ＥＸＡＭＰＬＥ．com/', 'http://xn--/', 'http://a<b/', 'http://a%25b/', 'http://a^b/', 'http://a|b/', 'http://exa_mple.com/',
  'http://-x-.com/', 'http://a..b/', 'http://.com/', 'https://日本語.jp/パス?クエリ#フラグ', 'http://h/\u00e9', 'http://h/?\u00e9', 'http://h/#\u00e9',
  // non-special
  'foo://Host/Path', 'foo://ho st/', 'foo://h%41/', 'foo:/x/./y', 'foo:x/../y', 'foo://h/x y?a b#c d', 'foo:///x', 'foo://', 'foo:',
  'mailto:Someone@Example.com', 'javascript:alert(1)', 'data:text/html,<b>hi</b>', 'urn:isbn:0451450523', 'sc:\\../', 'sc://ñ/',
  'sc://@/', 'sc://te@s:t@/', 'sc://:/', 'sc://:12/', 'sc://[/', 'sc://\\/', 'sc://x/..', 'non-spec:/.//p', 'non-spec:/..//p',
  'a1+-.b:x', '1abc:x', 'farrowlune://mock/123', 'gopher://h/', 'blob:https://example.com/uuid', 'foo:a b ', 'foo:a b ?q', 'foo:a b #f',
  // file
  'file:///etc/passwd', 'file://localhost/x', 'file://LOCALHOST/x', 'file://host/share/f', 'file:///C:/x', 'file:///C|/x', 'file:C:/x',
  'file:/C|/x', 'file://C:/x', 'file:///C:/../..', 'file:..', 'file:x', 'file:///', 'file://', 'file:', 'file:?q', 'file:#f',
  'file://h%41/', 'file://[::1]/', 'file://1.2.3/', 'file:\\\\h\\p',
  // relative
  '', '/', '//', '///', '//h2/p', '//h2', '/abs/path', 'rel', 'rel/../x', './x', '../x', '../../../../x', '?', '?new', '#', '#new',
  '\\x', '\\\\h3\\y', 'C:/win', '/C:/win', 'C|', '..', '.', 'a?b#c', ';x', 'x:y', 'http:rel', 'https:rel', 'file:rel', 'mailto:x',
  'http://[::1]', '//user@h4:1/x', '/%2e%2e/x', 'a%2fb', '?a b', '#a b', 'Ä', '//ä.com/',
];

const out = [];
for (const base of bases) {
  for (const input of inputs) {
    if (base === null && input === '') continue;
    const rec = { input, base };
    try {
      const u = base === null ? new URL(input) : new URL(input, base);
      rec.href = u.href;
      rec.protocol = u.protocol;
      rec.username = u.username;
      rec.password = u.password;
      rec.hostname = u.hostname;
      rec.port = u.port;
      rec.pathname = u.pathname;
      rec.search = u.search;
      rec.hash = u.hash;
    } catch (e) {
      rec.failure = true;
    }
    out.push(rec);
  }
}
process.stdout.write(JSON.stringify({ generator: 'node ' + process.version, vectors: out }, null, 1) + '\n');
