// Writes the expected results of the URL parser's case table, as Node's own URL and URLSearchParams
// read them, so the table in url_cases.json is a browser engine's word rather than ours.
//
//   node url_cases.mjs                 prints the JSON
//   node url_cases.mjs --write FILE    writes it to FILE
//   node url_cases.mjs --check FILE    fails unless FILE holds exactly what this prints
//
// A row is an input string, [input, base], or {hex, base} for input bytes that are not UTF-8 (read
// as UTF-8 with U+FFFD for every ill-formed sequence, as the parser under test reads them).
import { readFileSync, writeFileSync } from 'node:fs';

const SIGN_IN = [
  'HTTPS://Example.COM/sign in?state=a&state=b',
  'VELKOR://auth/callback?token=x',
  'velkor://auth/callback?code=abc&state=xyz#frag',
  'velkor:/callback?x=1',
  'garbage',
  'http://127.0.0.1:53682/callback?code=4%2F0Ad&scope=email%20openid',
  'http://localhost:8080/cb?error=access_denied&error_description=The+user+denied',
];

const STRIPPING = [
  '  http://example.com/  ',
  '\u0000\u001Fhttp://example.com/\u0001 ',
  '\thttp://ex\tample.com/pa\nth?q\r=1#f\tx',
  'http://example.com/ a ',
  ' \t\n',
  [' \t\n', 'http://example.org/foo'],
  '',
  ['', 'http://example.org/foo?q#f'],
  '\u00A0http://a/',
  '\uFEFFhttp://a/',
  'http://a/\u00A0',
  'h\ntt\rp://a/',
  { hex: 'efbbbf687474703a2f2f612f' },
];

const SCHEMES = [
  'HtTp://a/',
  'h-t+t.p1://x/y',
  '1http://a/',
  ['1http://a/', 'http://example.org/foo/bar'],
  '-x://a/',
  'http:',
  'https:',
  'ws:',
  'foo:',
  'a:b',
  'mailto:User@Example.COM',
  'javascript:alert(1)',
  'data:text/plain,hello world',
  'urn:isbn:0451450523',
  'sc:\\../',
  'sc::',
  'sc:/',
  'sc://',
  'sc:///',
  'sc://@/',
  'sc://:/',
  'sc://a:b@c:1/',
  'web+demo:/.//not-a-host/',
  'sc:\\a',
  'sc:?x',
  'sc:#x',
  'sc:',
];

const PORTS = [
  'http:/example.com/',
  'http:example.com/',
  'http:\\\\example.com\\a\\b',
  'http:///example.com',
  'https:////a/b',
  'http://a:80/',
  'http://a:0080/',
  'https://a:443/',
  'https://a:80/',
  'ws://a:80/',
  'wss://a:443/',
  'wss://a:80/',
  'ftp://a:21/',
  'ftp://a:22/',
  'http://a:0/',
  'http://a:65535/',
  'http://a:65536/',
  'http://a:99999999999999999999/',
  'http://a:/',
  'http://a:b/',
  'http://a:8 0/',
  'http://a:\t8\n0/',
  'http://a:1x/',
  'http://a:-1/',
  'http://[::1]:80/',
  'sc://a:80/',
  'sc://a:/',
  'sc://a:65536/',
  'file://a:80/',
  'http://a:8080?q',
  'http://a:8080#f',
  'http://a:8080\\p',
  'sc://a:8080\\p',
];

const USERINFO = [
  'http://user:pass@host/',
  'http://user@host/',
  'http://:pass@host/',
  'http://user:@host/',
  'http://@host/',
  'http://:@host/',
  'http://a@b@c/',
  'http://a:b:c@host/',
  'http://us er:pa ss@host/',
  'http://\u00FC:\u00F6@host/',
  'http://a%40b@host/',
  'http://@/',
  'http://user@/',
  'http://a:b@/',
  'http://user:pass@/x',
  'sc://user@/',
  'sc://user:pw@host/',
  'http://[::1]@host/',
  'http://a/b@c',
  'http://a?b@c',
  'http://a#b@c',
  'http://user;=[]^|`{}@host/',
  'http://u/v@host/',
  'http://u\\v@host/',
  'sc://u\\v@host/',
  'http://a@b:1@c:2/',
  'http://user:pa:ss@host:81/p?q#f',
  'http://\u0001\u007F:x@host/',
];

const DOMAINS = [
  'http://EXAMPLE.com./',
  'http://a..b/',
  'http://./',
  'http://../',
  'http://-a-.com/',
  'http://ab--c/',
  'http://a_b.com/',
  'http://a b/',
  'http://a<b/',
  'http://a>b/',
  'http://a^b/',
  'http://a|b/',
  'http://a%b/',
  'http://a%25b/',
  'http://a%2Fb/',
  'http://a%3Ab/',
  'http://%41.com/',
  'http://%zz.com/',
  'http://a\u0000b/',
  'http://a\u007Fb/',
  'http://a%00b/',
  'http://a%7Fb/',
  'http://a%20b/',
  "http://a'b/",
  'http://a"b/',
  'http://a{b}/',
  'http://a`b/',
  'http://a~b/',
  'http://a!b$c&d/',
  'http://a*b+c,d;e=f/',
  'http://a\\b/',
  'http://a\u0001b/',
  'http://a\u001Fb/',
  'http://@a/',
  'http://a:b@c@d/',
  'http://' + 'a'.repeat(64) + '.com/',
  'http://' + 'a.'.repeat(200) + 'com/',
];

const IDNA = [
  'http://EXAMPLE.caf\u00E9/',
  'http://\u00C9XAMPLE.com/',
  'http://m\u00FCnchen.de/',
  'http://xn--mnchen-3ya.de/',
  'http://XN--MNCHEN-3YA.DE/',
  'http://xn--/',
  'http://xn--a/',
  'http://xn--a.com/',
  'http://xn--zca.com/',
  'http://fa\u00DF.de/',
  'http://\uFF25\uFF38\uFF21\uFF2D\uFF30\uFF2C\uFF25\uFF0E\uFF43\uFF4F\uFF4D/',
  'http://a\u3002b/',
  'http://a\uFF61b/',
  'http://\u00AD/',
  'http://a\u00ADb/',
  'http://\u200D/',
  'http://a\u200Db/',
  'http://a\u200Cb/',
  'http://\u0627\u0644\u0639\u0631\u0628\u064A\u0629/',
  'http://\u05D0a/',
  'http://\u05D0\u05D1/',
  'http://a.\u05D0/',
  'http://\u05D01/',
  'http://\u2603.net/',
  'http://\u{1F4A9}.la/',
  'http://\uFFFD/',
  'http://\uFDD0/',
  'http://%E2%98%83.net/',
  'http://%ef%bc%85/',
  'http://\uFF05/',
  'http://%C3%A9/',
  'http://%FF/',
  'http://\u0301a/',
  'http://a\u0301/',
  'http://\u2474/',
  'http://\u2100/',
  'http://\u2488/',
  'http://xn--ls8h.la/',
  'http://xn--n3h.xn--ls8h/',
  'http://xN--n3h/',
  'http://\u4F8B\u3048.\u30C6\u30B9\u30C8/',
  'http://\u043F\u0440\u0438\u043C\u0435\u0440.\u0440\u0444/',
  'http://xn--e1afmkfd.xn--p1ai/',
  'http://\u0130.com/',
  'http://\u03A3\u03C3\u03C2.gr/',
  'http://\u2121/',
  'http://\uFB01/',
  'http://a\u2024b/',
  'http://' + '\u00E9'.repeat(300) + '.com/',
  'http://-\u00E9-.com/',
  'http://\u00E9--x.com/',
  'http://xn---/',
  'http://xn--ls8h/',
  'http://XN--LS8H/',
  'http://xn--55qx5d.\u516C\u53F8/',
  'http://\uFF11\uFF12\uFF17.0.0.1/',
  'http://\u0967.com/',
  'http://a\u0000.com/',
  'http://\u00E9\u0000/',
  'http://\u00E9%00/',
  'http://\u00E9 /',
  'http://\u00E9%/',
  'http://\u00E9</',
  'http://\u00E9\u007F/',
  'sc://\u00E9.com/',
  'sc://xn--/',
  'file://\u00E9.com/',
];

const IPV4 = [
  'http://192.168.0.1/',
  'http://192.168.0.1./',
  'http://192.168.0.1../',
  'http://0x7f.1/',
  'http://0X7F.0.0.1/',
  'http://0177.0.0.1/',
  'http://0/',
  'http://00/',
  'http://0x/',
  'http://0x.0x.0/',
  'http://4294967295/',
  'http://4294967296/',
  'http://0xffffffff/',
  'http://0x100000000/',
  'http://1.2.3.4.5/',
  'http://1.2.3.4.5./',
  'http://1.2.3.256/',
  'http://1.2.65535/',
  'http://1.2.65536/',
  'http://1.16777215/',
  'http://1.16777216/',
  'http://256.0.0.1/',
  'http://1.2.3.09/',
  'http://1.2.3.08/',
  'http://1.2.3.07/',
  'http://09/',
  'http://foo.09/',
  'http://foo.1/',
  'http://foo.0x/',
  'http://foo.0xg/',
  'http://1.2.3.4.foo/',
  'http://foo.1.2/',
  'http://%30%78%37%66.1/',
  'http://999999999999999999999/',
  'http://0x7fffffffffffffffffff/',
  'http://1.2.3.4:8080/',
  'http://127.1/',
  'http://127.0.1/',
  'http://3232235521/',
  'http://0.0.0.0/',
  'http://08/',
  'http://0x1g/',
  'http://1..2/',
  'http://.1/',
  'http://1./',
  'http://1.2.3.4../',
  'http://0x0x1/',
  'http://0xAbC/',
  'http://00000000000000000000000001/',
  'http://1.0x/',
  'http://1.0x0/',
  'http://a.b.c.0x10/',
  'http://12.34.56.78.90/',
  'sc://1.2.3.4.5/',
  'sc://0x7f.1/',
  'file://0x7f.1/',
  'ws://0300.0250.0.1/',
];

const IPV6 = [
  'http://[::1]/',
  'http://[::]/',
  'http://[0:0:0:0:0:0:0:1]/',
  'http://[1:0:0:0:0:0:0:0]/',
  'http://[1:0:0:2:0:0:0:3]/',
  'http://[1:0:0:2:0:0:3:4]/',
  'http://[1:0:2:3:4:5:6:7]/',
  'http://[1:2:3:4:5:6:7:8]/',
  'http://[1:2:3:4:5:6:7:8:9]/',
  'http://[1::2::3]/',
  'http://[:1]/',
  'http://[1:]/',
  'http://[1::]/',
  'http://[::ffff:192.168.0.1]/',
  'http://[::ffff:1.2.3]/',
  'http://[::1.2.3.4.5]/',
  'http://[::01.2.3.4]/',
  'http://[::1.2.3.256]/',
  'http://[::1.2.3.4]/',
  'http://[1:2:3:4:5:6:1.2.3.4]/',
  'http://[1:2:3:4:5:6:7:1.2.3.4]/',
  'http://[1:2:3:4:5::1.2.3.4]/',
  'http://[ABCD:EF01::]/',
  'http://[00000::1]/',
  'http://[0000::1]/',
  'http://[::1]:8080/',
  'http://[::1/',
  'http://::1]/',
  'http://[::1]x/',
  'http://[www.example.com]/',
  'http://[::%31]/',
  'http://[::1.]/',
  'http://[1.2.3.4]/',
  'http://[::1.2..3]/',
  'http://[::1:2.3.4.5]/',
  'http://[0:0::0:0:8]/',
  'http://[2001:db8:0:0:1:0:0:1]/',
  'http://[2001:DB8::0:1]/',
  'http://[::a:b:c:d:e:f:0]/',
  'http://[a:b:c:d:e:f:0::]/',
  'http://[]/',
  'http://[/',
  'http://]/',
  'http://[:::1]/',
  'http://[1:2:3:4:5:6:7::]/',
  'http://[::1:2:3:4:5:6:7]/',
  'http://[1:2:3:4:5:6:7:8::]/',
  'http://[\u00E9::1]/',
  'sc://[::1]/',
  'sc://[::1/',
  'sc://[::1]:22/',
  'file://[::1]/x',
  'file://[1::2::3]/x',
];

const OPAQUE_HOSTS = [
  'sc://Example.COM/',
  'sc://\u00F1/',
  'sc://%41/',
  'sc://a b/',
  'sc://a%20b/',
  'sc://a<b/',
  'sc://a"b/',
  'sc://a`b{}/',
  'sc://\u0001/',
  'sc://a:1/',
  'sc://:80/',
  'sc://@host/',
  'sc://x.1.2/',
  'git+ssh://git@github.com/a/b.git',
  'ssh://host:2222/path',
  'sc://ho%00st/',
  'sc://ho\u0000st/',
  'sc://#',
  'sc://?',
  'sc://\\',
  'sc://a^b/',
  'sc://a|b/',
  'sc://a%b/',
  'sc://a\u007Fb/',
  'sc://\u00E9%/',
];

const PATHS = [
  'sc:/a/b/../c',
  'sc:/a/./b',
  'sc://h/a/../../b',
  'sc:/../x',
  'sc:/.//p',
  'sc://h/.//p',
  'sc:/.//p/..',
  'sc:a/../b',
  'sc:  a b  ',
  'sc:a b?c d#e f',
  'sc:\u00E9?\u00E9#\u00E9',
  'sc:a\u0001b\u007F',
  'sc:a%zz',
  "sc:/a b\"<>`{}?\"'<>#\"<>`",
  'foo:/\\x',
  'http://a/b/c/./../../g',
  'http://a/./b',
  'http://a/../b',
  'http://a/b/..',
  'http://a/b/.',
  'http://a/b/%2e',
  'http://a/b/%2E%2e',
  'http://a/b/.%2E/c',
  'http://a/b/%2e./c',
  'http://a/b/..%2f/c',
  'http://a/b/...',
  'http://a/b/.../c',
  'http://a/%2e/b',
  'http://a\\b\\..\\c',
  'http://a/b/c/..?q',
  'http://a/b/c/.#f',
  'http://a/ %22<>`{}^|\u00E9?x',
  'http://a/%zz%41',
  'http://a/\u0000\u001F\u007F',
  'http://a/\u{1F4A9}',
  'http://a/\u0080\u07FF\u0800\uFFFF\u{10000}\u{10FFFF}',
  "http://a/p?q 'x\"<>#f `\"<>",
  "ws://a/p?'",
  "sc://a/p?'",
  'http://a/;x=1',
  'http://a//b//c',
  'http://a/..//b',
  'http://a/b/c/%2e%2e/%2E/d',
  'http://a/./../.././',
  'http://a/b/./c/.',
  'http://a/?x/../y',
  'http://a/#x/../y',
  'http://a/\\?\\#\\',
  'sc://a/\\?\\#\\',
  'http://a/%2E%2E%2F',
  'http://a/x/..%00',
  'sc://a/b/%2e%2e',
  'sc:/a/..',
  'sc:/a/.',
  'sc://a',
  'sc://a/',
  'sc://a?',
  'sc://a#',
  'http://a?',
  'http://a#',
  'http://a?#',
];

const ENCODE_SETS = [
  "http://u\"<>`{}|^ ;=[]:p\"<>`{}|^ @h/p\"<>`{}|^ ?q\"<>`{}|^ '#f\"<>`{}|^ '",
  "sc://u\"<>`{}|^ :p\"<>`{}|^ @h/p\"<>`{}|^ ?q\"<>`{}|^ '#f\"<>`{}|^ '",
  'http://h/!$&\'()*+,;=:@-._~?!$&\'()*+,;=:@-._~/?#!$&\'()*+,;=:@-._~/?#',
  'http://\u00E9:\u00E9@h/\u00E9?\u00E9#\u00E9',
  'http://h/\u0001?\u0001#\u0001',
  'http://h/%?%#%',
  'http://h/%25?%25#%25',
  'http://h/%C3%A9?%c3%a9#%C3%a9',
  'sc:\u0000\u0009x',
  'http://h/\u2028\u2029?\u2028#\u2029',
  'http://h/\uFEFF?\uFEFF#\uFEFF',
  'http://h/#\u0000',
  'http://h/?\u0000',
  'http://h/\u0000',
  'http://h/?a=b&c=d e',
  'http://h/?%20+',
  'http://h/#%20+',
];

const RELATIVE = [];
for (const input of ['baz', './baz', '../baz', '../../../baz', '/baz', '//other/x', '?x', '#x', '', '..', '.',
                     'g;x', 'g?y#s', '\\x', '\\\\server\\x', '//', '///x', 'http:x', 'http:/x', 'https:x',
                     'sc:x', 'HTTP:x', '//user:pw@host:81/p', '/..//x', '%2e%2e/x', ' ?a b', '#a b`', 'http:?q',
                     'http:#f', '//[::1]/', 'http:', 'http:/', 'http://', '\\\\', '/\\x', '//a b/', '//@/',
                     'ftp:x', 'file:x', '?', '#', 'a?b#c', '//a:99999/']) {
  RELATIVE.push([input, 'http://example.org/foo/bar?q#f']);
}
for (const input of ['g:h', 'g', './g', 'g/', '/g', '//g', '?y', 'g?y', '#s', 'g#s', 'g?y#s', ';x', 'g;x',
                     'g;x?y#s', '', '.', './', '..', '../', '../g', '../..', '../../', '../../g', '../../../g',
                     '../../../../g', '/./g', '/../g', 'g.', '.g', 'g..', '..g', './../g', './g/.', 'g/./h',
                     'g/../h', 'g;x=1/./y', 'g;x=1/../y', 'g?y/./x', 'g?y/../x', 'g#s/./x', 'g#s/../x',
                     'http:g']) {
  RELATIVE.push([input, 'http://a/b/c/d;p?q']);
}
for (const input of ['c', '../c', '/c', '//x/y', '?q', '#f', '\\c', '..\\c', '', '../../x', 'sc:z', 'sc:/z',
                     'other:z']) {
  RELATIVE.push([input, 'sc://h/a/b']);
}
for (const input of ['c', '//x', '..', '', '?q']) RELATIVE.push([input, 'sc:/a/b']);
for (const input of ['#frag', 'x', '?q', '', '#', 'mailto:c@d']) RELATIVE.push([input, 'mailto:a@b']);
RELATIVE.push(['#y', 'data:text/plain,x']);
RELATIVE.push(['x', 'about:blank']);
RELATIVE.push(['#f', 'sc:opaque?q']);
RELATIVE.push(['#f', 'sc:opaque?q#old']);
RELATIVE.push(['x', 'not a url']);
RELATIVE.push(['//host', 'sc:opaque']);
RELATIVE.push(['https://other/', 'http://a/']);
RELATIVE.push(['//h/p', 'https://a:444/x']);
RELATIVE.push(['p', 'https://u:pw@a:444/x/y?q']);
RELATIVE.push(['/p', 'https://u:pw@a:444/x/y?q']);
RELATIVE.push(['?', 'https://u:pw@a:444/x/y?q']);
RELATIVE.push(['', 'https://u:pw@a:444/x/y?q#f']);
RELATIVE.push(['/.//p', 'sc:/a']);
RELATIVE.push(['..//p', 'sc:/a/b']);

const FILES = [
  'file:///C:/x',
  'file:C:/x',
  'file:/C|/x',
  'file://C:/x',
  'file://C|/x',
  'file:///C|/x',
  'file://host/C|/x',
  'file://localhost/x',
  'file://LOCALHOST/x',
  'file://localhost',
  'file://localhost./x',
  'file://example.com/x',
  'file://EXAMPLE.com/x',
  'file:///x/../../..',
  'file:///C:/../..',
  'file:///C:/x/../../..',
  'file:',
  'file:/',
  'file://',
  'file:///',
  'file://a/b',
  'file:\\\\server\\share\\f',
  'file:/\\x',
  'file://[::1]/',
  'file://1.2.3.4/',
  'file://a b/',
  'file://%41/',
  'file://C:',
  'file:c:\\foo\\bar.html',
  'file:///C:',
  'file:?q',
  'file:#f',
  'file:///a?b#c',
  'file:x',
  'FILE://x/y',
  'file://a:b@c/',
  'file://@/',
  'file:////x',
  'file:.//p',
  'file:/.//p',
  'file:///./y',
  'file:..',
  'file:///%2e%2e/x',
  'file:///C%3A/x',
  'file:///C:/..',
  'file:///c:',
  'file:///C/x',
  'file:///1:/x',
  'file:///CC:/x',
  'file:///C:x',
  'file:/C|',
  'file:C|',
  'file:C|/',
  'file:C|?q',
  'file:C|#f',
  'file:/C:/a/../../b',
  'file://x/C:/../..',
  'file:///a\u00E9 b?\u00E9 \'#\u00E9 ',
  'file://xn--/',
  'file://\u00AD/',
  'file://0x100000000/',
];
for (const input of ['x', '/x', '//host/x', 'D:/x', 'D|', '..', '../..', '../../..', '/..', '?q', '#f', '',
                     '\\x', 'C|/x', '//C:/x', '///y', './y', 'file:x', 'file:/x', 'file:D:/x', 'http://a',
                     '/D:/x', '//localhost/x', 'file:', 'file:?q', 'file:#f', '\\\\server\\x', '/', '//',
                     '///', 'D:', 'D|/..', 'd:x']) {
  FILES.push([input, 'file:///C:/dir/f']);
}
for (const input of ['x', '/x', '..', '?q', '', 'C:', '//', '///', '//other/y']) {
  FILES.push([input, 'file://host/dir/f?q#f']);
}
for (const input of ['..', 'x', '/', 'C|']) FILES.push([input, 'file:///']);

const INVALID_UTF8 = [
  { hex: Buffer.from('http://a/').toString('hex') + 'ff' },
  { hex: Buffer.from('http://a/?').toString('hex') + 'e282' },
  { hex: Buffer.from('http://a/#').toString('hex') + 'c0af' },
  { hex: Buffer.from('http://a').toString('hex') + 'ff' + Buffer.from('/').toString('hex') },
  { hex: Buffer.from('sc:').toString('hex') + 'eda080' },
  { hex: Buffer.from('http://u').toString('hex') + 'f09f' + Buffer.from('@h/').toString('hex') },
  { hex: Buffer.from('sc://').toString('hex') + 'f4908080' + Buffer.from('/').toString('hex') },
  { hex: Buffer.from('http://h/').toString('hex') + 'e282ac' + 'e2' + '41' + 'f0' },
  { hex: Buffer.from('http://h/').toString('hex') + '80bf' + 'c1bf' + 'f5' },
  { hex: 'ff', base: 'http://a/b' },
  { hex: Buffer.from('http://a').toString('hex') + 'e2' + Buffer.from('%82%AC/').toString('hex') },
];

// Left out because Node 20 answers differently from the parser's own rules; url_test.cpp pins
// these instead:
// - ".." that empties the path of a non-special URL ("sc:/..", "sc://a/..", "../../.." against
//   "sc://h/a/b"): Node leaves no path at all ("sc:"), where the empty segment stays ("sc:/").
// - "xn--" labels whose Punycode decodes to ASCII only ("xn--abc--", "xn--ab-"): Node accepts them,
//   ICU's IDNA mapping rejects them.
// - Left-to-right labels that break the right-to-left rules in a domain that also has a
//   right-to-left label ("0a.\u05D0", "\u00E9-.\u05D0"): Node does not check them, ICU does.
const URL_ROWS = [
  ...SIGN_IN, ...STRIPPING, ...SCHEMES, ...PORTS, ...USERINFO, ...DOMAINS, ...IDNA, ...IPV4, ...IPV6,
  ...OPAQUE_HOSTS, ...PATHS, ...ENCODE_SETS, ...RELATIVE, ...FILES, ...INVALID_UTF8,
];

// The form decoder takes bytes after the "?"; a row never starts with "?", which URLSearchParams
// would drop.
const FORM_ROWS = [
  'a=1+2&b=%41%zz&&c&=d',
  '%FF',
  { hex: '613dff' },
  { hex: 'c33d78' },
  '',
  '&',
  '&&&',
  '=',
  '==',
  'a==b',
  'a=b=c',
  '+',
  '%2B',
  'a+b=c+d',
  '%',
  '%%',
  '%4',
  '%zz=%g',
  'a=%E2%82%AC',
  'a=%E2%82',
  'a=%E2%82x',
  'a=%C3',
  'a=%ED%A0%80',
  'a=%F0%9F%92%A9',
  'a=%f0%9f%92%a9',
  'a=%F4%90%80%80',
  'a=%C0%AF',
  '\u00E9=\u00FC',
  'a=1&a=2&a=3',
  'a=\u0000',
  'a=%00',
  'state=x&code=4%2F0AY0e-g&scope=email+openid+https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email',
  'a;b=c',
  'a\nb=c',
  '%2526',
  '%%32%35',
  ' a = b ',
  '&a&',
  'a=&=b&=',
  '%3D=%26&%26=%3D',
];

const SERIALIZE_ROWS = [
  [['a', 'b']],
  [['a b', 'c&d=e']],
  [['\u00E9', '\u{1F4A9}']],
  [["!'()~*-._", '+%']],
  [['', '']],
  [['\u0000\u001F\u007F', '"#<>`{}']],
  [],
  [['a', '1'], ['a', '2'], ['b', '']],
  [['redirect_uri', 'http://127.0.0.1:53682/callback?x=1'], ['scope', 'openid email']],
  [['$&+,/:;=?@', '[\\]^|']],
];

const COMPONENT_ROWS = [
  '',
  'plain',
  'a b+c',
  "!'()*-._~",
  '$&+,/:;=?@#[]',
  '"<>\\^`{|}%',
  '\u0000\u001F\u007F',
  '\u00E9\u20AC\u{1F4A9}',
  'http://127.0.0.1:53682/callback?x=1&y=2',
];

function bytesOf(row) {
  if (typeof row === 'string') return { input: row };
  if (Array.isArray(row)) return { input: row[0], base: row[1] };
  return { hex: row.hex, base: row.base };
}

function decodeHex(hex) {
  // Keep a leading byte-order mark: the parser reads it as a code point like any other.
  return new TextDecoder('utf-8', { ignoreBOM: true }).decode(Buffer.from(hex, 'hex'));
}

function urlRow(row) {
  const { input, hex, base } = bytesOf(row);
  const out = hex === undefined ? { input } : { hex };
  if (base !== undefined) out.base = base;
  const text = hex === undefined ? input : decodeHex(hex);
  let url;
  try {
    url = base === undefined ? new URL(text) : new URL(text, base);
  } catch {
    out.failure = true;
    return out;
  }
  for (const key of ['href', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname', 'search',
                     'hash']) {
    out[key] = url[key];
  }
  return out;
}

function formRow(row) {
  const { input, hex } = bytesOf(row);
  const text = hex === undefined ? input : decodeHex(hex);
  if (text.startsWith('?')) throw new Error('a form row must not start with "?"');
  const out = hex === undefined ? { input } : { hex };
  out.pairs = [...new URLSearchParams(text)];
  return out;
}

function generate() {
  const seen = new Set();
  for (const row of URL_ROWS) {
    const key = JSON.stringify(bytesOf(row));
    if (seen.has(key)) throw new Error('duplicate URL row ' + key);
    seen.add(key);
  }
  const doc = {
    generator: 'tests/common/url_cases.mjs',
    urls: URL_ROWS.map(urlRow),
    form: FORM_ROWS.map(formRow),
    serialize: SERIALIZE_ROWS.map((pairs) => ({ pairs, output: new URLSearchParams(pairs).toString() })),
    component: COMPONENT_ROWS.map((input) => ({ input, output: encodeURIComponent(input) })),
  };
  return JSON.stringify(doc, null, 1) + '\n';
}

const [mode, file] = process.argv.slice(2);
const text = generate();
if (mode === undefined) {
  process.stdout.write(text);
} else if (mode === '--write' && file) {
  writeFileSync(file, text);
} else if (mode === '--check' && file) {
  const committed = readFileSync(file, 'utf8');
  if (committed !== text) {
    const a = committed.split('\n');
    const b = text.split('\n');
    let line = 0;
    while (line < a.length && a[line] === b[line]) ++line;
    console.error(`${file} is not what Node ${process.versions.node} gives for the case table; first ` +
                  `difference at line ${line + 1}. Regenerate it with: node url_cases.mjs --write ${file}`);
    process.exit(1);
  }
  console.log(`${file}: ${URL_ROWS.length} URL rows, ${FORM_ROWS.length} form rows match Node ` +
              process.versions.node);
} else {
  console.error('usage: node url_cases.mjs [--write FILE | --check FILE]');
  process.exit(2);
}
