'use strict';

// The guard of `tarnwell mcp` on its own: which command texts pass, which
// are refused and why, against a root that holds symbolic links pointing
// out of it and a do-file.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');

const { checkCommands, Refusal } = require('../../lib/mcp/guard');

describe('mcp guard', () => {
  let root;
  let outside;
  before(() => {
    outside = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-outside-')));
    root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-root-')));
    fs.writeFileSync(path.join(outside, 'secret.dta'), 'x');
    fs.mkdirSync(path.join(root, 'sub'));
    fs.symlinkSync(outside, path.join(root, 'out'));
    // `use secret` opens secret.dta: the link hides behind the extension.
    fs.symlinkSync(path.join(outside, 'secret.dta'), path.join(root, 'secret.dta'));
    fs.symlinkSync(path.join(outside, 'missing'), path.join(root, 'dangling.csv'));
    fs.writeFileSync(path.join(root, 'clean.do'), 'use households, clear\nsummarize income\n');
    fs.writeFileSync(path.join(root, 'sneaky.do'), 'display "hi"\nquietly shell rm -rf ~\n');
    fs.writeFileSync(path.join(root, 'nested.do'), 'do sneaky\n');
  });
  after(() => {
    fs.rmSync(root, { recursive: true, force: true });
    fs.rmSync(outside, { recursive: true, force: true });
  });

  const check = (text, options = {}) => checkCommands(text, { root, cwd: options.cwd || root, allowShell: Boolean(options.allowShell) });
  const refusal = (text, options) => {
    try {
      check(text, options);
    } catch (error) {
      assert.ok(error instanceof Refusal, `${JSON.stringify(text)}: ${error.stack}`);
      return error;
    }
    assert.fail(`${JSON.stringify(text)} passed`);
  };

  test('ordinary analyses pass, macros included where no file is named', () => {
    for (const text of [
      'use households, clear\nsummarize income\nregress income size head_age',
      'use "households", clear',
      'save results, replace\nsave "sub/more data.dta", replace\nsave',
      'foreach v of varlist income size {\n  summarize `v\'\n  display "`v\': " r(mean)\n}',
      'forvalues i = 1/3 {\n  quietly generate x`i\' = `i\' * size\n}',
      'local up ..\ndisplay "`up\'"',
      'label variable income "Income, see /etc/passwd"',
      'if x != 1 display 1',
      'export delimited income using sub/out.csv, replace',
      'use households // the bundled sample, not ../../etc',
      'cd sub\nuse households, clear',
      'do clean',
      'log using session.log, replace text\nlog close',
      'import delimited sub/a.csv, clear',
      'forvalues i = 1/3 {\n  generate x`i\' = round(size * `i\', 2)\n  generate `v\'_sq = (`v\')^2\n}',
      'local n : word count `list\'',
      'merge 1:1 hhid using sub/other, keep(match)',
      'version 16: summarize income',
    ]) {
      assert.doesNotThrow(() => check(text), JSON.stringify(text));
    }
  });

  test('paths that resolve outside the root are refused, however they are written', () => {
    for (const [text, shown] of [
      ['use ../../etc/passwd', '../../etc/passwd'],
      ['use "/etc/passwd", clear', '/etc/passwd'],
      ['use ~/data', '~/data'],
      ['use sub/../../x', 'sub/../../x'],
      ['use ..\\..\\etc\\passwd', '..\\..\\etc\\passwd'],
      ['use out/secret', 'out/secret'],
      ['use secret', 'secret'],
      ['import delimited dangling', 'dangling'],
      ['merge 1:1 hhid using ../other', '../other'],
      ['capture noisily append using /tmp/x', '/tmp/x'],
      ['bysort region: save /tmp/x', '/tmp/x'],
      ['forvalues i = 1/2 {\n  export delimited using ../leak`i\'.csv\n}', null],
      ['describe using /etc/passwd', '/etc/passwd'],
      ['graph export /tmp/g.png', '/tmp/g.png'],
      ['histogram income, saving(../g)', '../g'],
      ['log using /tmp/session.log', '/tmp/session.log'],
      ['if 1 use ../x', '../x'],
      ['} else use ../x', '../x'],
      ['cd ..', '..'],
      ['cd sub\ncd ..\ncd ..', '..'],
      ['local files : dir "/etc" files "*"', '/etc'],
      ['/* hidden */ use ../x', '../x'],
      ['describe using"/etc/passwd"', '/etc/passwd'],
      ['xi: use ../x', '../x'],
      ['use https://example.com/x.dta', null],
    ]) {
      const error = refusal(text);
      if (shown !== null) {
        assert.match(error.message, /outside the folder this server may use/, text);
        assert.ok(error.message.includes(JSON.stringify(shown)), `${text}: ${error.message}`);
      }
      assert.strictEqual(error.needsShell, false, text);
    }
  });

  test('a file named through a macro, or a command word from one, is refused', () => {
    for (const [text, pattern] of [
      ['local p ../../etc\nuse `p\'/passwd', /names a file and holds a macro/],
      ['global d /etc\nuse $d/passwd', /names a file and holds a macro/],
      ['local u using\ndescribe `u\' /etc/passwd', /may name a file through one/],
      ['local c shell\n`c\' ls', /command word .* comes from a macro/],
      ['quietly $cmd ls', /command word .* comes from a macro/],
      ['by region `m\': summarize', /by-prefix .* holds a macro/],
      ['if `x\' use data', /one-line if with macros/],
      ['generate s = fileread("/etc/passwd")', /file functions/],
      ['local f file\ngenerate s = `f\'read("/etc/passwd")', /function name built from a macro/],
      ['local d dir\nlocal x : `d\' "/etc" files "*"', /extended macro function named through a macro/],
      ['#delimit ;\nuse ../x ;', /#delimit/],
    ]) {
      assert.match(refusal(text).message, pattern, text);
    }
  });

  test('commands that reach the system are refused in every spelling, and let through by --allow-shell', () => {
    for (const [text, command] of [
      ['shell ls', 'shell'],
      ['sh ls', 'shell'],
      ['!ls', '!'],
      ['quietly !ls', '!'],
      ['qui: !ls', '!'],
      ['cap sh ls', 'shell'],
      ['capture noisily shel ls', 'shell'],
      ['by region: sh ls', 'shell'],
      ['forvalues i = 1/2 {\n    qui sh ls\n}', 'shell'],
      ['quietly {\n  !ls\n}', '!'],
      ['if 1 sh ls', 'shell'],
      ['winexec notepad', 'winexec'],
      ['xshell ls', 'xshell'],
      ['erase data.dta', 'erase'],
      ['rm data.dta', 'rm'],
      ['mkdir sub2', 'mkdir'],
      ['copy a.dta b.dta', 'copy'],
      ['python: print(1)', 'python'],
      ['mata: stata("ls")', 'mata'],
      ['* a comment ///\nshell ls', 'shell'],
      ['/*\n*/ shell ls', 'shell'],
      ['local h : env HOME', 'local : env'],
      ['version 16: shell ls', 'shell'],
      ['bootstrap r(mean), reps(10): !ls', '!'],
      ['webuse auto', 'webuse'],
      ['do sneaky', 'shell'],
      ['do nested.do', 'shell'],
    ]) {
      const error = refusal(text);
      assert.ok(error.needsShell, text);
      assert.match(error.message, /--allow-shell/, text);
      assert.ok(error.message.includes(`"${command}"`), `${text}: ${error.message}`);
      assert.doesNotThrow(() => check(text, { allowShell: true }), text);
    }
  });

  test('a do-file cannot be written and run in one call, nor a log be written into one', () => {
    assert.match(refusal('export delimited using next.do, replace\ndo next').message, /separate calls/);
    assert.match(refusal('log using next.do').message, /log into a do-file/);
    assert.match(refusal('do notes.txt').message, /runs only do-files/);
    // The engine would look for a missing one along its own search path.
    assert.match(refusal('do elsewhere').message, /"elsewhere" \(in "do"\) is not a do-file under/);
    assert.doesNotThrow(() => check('save results, replace\ndo clean'));
  });
});
