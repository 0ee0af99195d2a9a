'use strict';

// What command text from an agent may do, decided before any of it runs.
//
// The engine expands macros line by line as it runs, inside loops afresh on
// every pass, so the value a macro will have cannot be known from the text.
// The guard therefore never guesses one: a command that can name a file, or
// whose command word would come out of a macro, is refused when it holds
// macro syntax at all; commands that cannot touch a file (display,
// generate, regress, ...) keep their macros. File names that are written out
// are resolved against every folder the engine could be in (the session's
// folder and each `cd` of the text), through symbolic links, and must land
// under the root.
//
// The scan errs on the side of refusing: each physical line, the text with
// /* */ comments taken out and the lines joined at `///` are all read as
// commands, so text that only looks like a command in one of them is still
// checked.

const fs = require('fs');
const path = require('path');

class Refusal extends Error {
  constructor(message, { needsShell = false } = {}) {
    super(message);
    this.name = 'Refusal';
    this.needsShell = needsShell;
  }
}

// [name, shortest abbreviation]: commands that reach the operating system
// or run code outside the engine's language.
const OS_COMMANDS = [
  ['shell', 2], ['xshell', 6], ['winexec', 7], ['erase', 5], ['rm', 2], ['mkdir', 5], ['rmdir', 5],
  ['copy', 4], ['mata', 4], ['python', 2], ['java', 4], ['javacall', 8], ['file', 4],
  // these install or change files outside the root
  ['net', 3], ['ssc', 3], ['webuse', 6], ['ado', 3], ['adopath', 7], ['sysdir', 6], ['update', 6],
];

// Commands whose arguments can name files: every argument is checked as a
// path. `writes` marks those that create or change a file; `only` limits
// that to the subcommands it matches (the others are ordinary commands, or
// with `otherwiseNoFile` commands that cannot touch a file).
const FILE_COMMANDS = [
  { name: 'use', shortest: 1 },
  { name: 'save', shortest: 2, writes: true },
  { name: 'saveold', shortest: 5, writes: true },
  { name: 'append', shortest: 3 },
  { name: 'merge', shortest: 5 },
  { name: 'joinby', shortest: 6 },
  { name: 'cross', shortest: 5 },
  { name: 'import', shortest: 3 },
  { name: 'export', shortest: 3, writes: true },
  { name: 'insheet', shortest: 3 },
  { name: 'infile', shortest: 3 },
  { name: 'infix', shortest: 5 },
  { name: 'outsheet', shortest: 4, writes: true },
  { name: 'outfile', shortest: 4, writes: true },
  { name: 'log', shortest: 3, writes: true, log: true },
  { name: 'cmdlog', shortest: 4, writes: true, log: true },
  { name: 'graph', shortest: 2, writes: true, only: ['export', 'save', 'use', 'print', 'set'] },
  { name: 'estimates', shortest: 3, writes: true, only: ['save', 'use', 'describe'] },
  { name: 'putexcel', shortest: 8, writes: true },
  { name: 'translate', shortest: 9, writes: true },
  { name: 'type', shortest: 4 },
  { name: 'dir', shortest: 3 },
  { name: 'ls', shortest: 2 },
  { name: 'confirm', shortest: 4, only: ['file', 'new'] },
  { name: 'checksum', shortest: 8 },
  { name: 'sysuse', shortest: 6 },
  { name: 'putdocx', shortest: 7, writes: true },
  { name: 'putpdf', shortest: 6, writes: true },
  { name: 'frames', shortest: 6, writes: true },
  { name: 'label', shortest: 2, writes: true, only: ['save', 'language'], otherwiseNoFile: true },
  { name: 'do', shortest: 2, runs: true },
  { name: 'run', shortest: 3, runs: true },
  { name: 'include', shortest: 7, runs: true },
  { name: 'cd', shortest: 2, changesFolder: true },
  { name: 'chdir', shortest: 5, changesFolder: true },
];

// Commands that never read or write a file whatever their arguments are,
// so macros in them are let through.
const NO_FILE_COMMANDS = [
  ['display', 2], ['generate', 1], ['replace', 7], ['drop', 4], ['keep', 4], ['rename', 3],
  ['sort', 2], ['gsort', 5], ['format', 4], ['summarize', 2], ['count', 3], ['list', 1],
  ['tabulate', 2], ['tab1', 4], ['tab2', 4], ['correlate', 3], ['pwcorr', 6], ['regress', 3],
  ['local', 3], ['global', 2], ['scalar', 3], ['matrix', 3], ['return', 3], ['ereturn', 4],
  ['_return', 7], ['exit', 4], ['clear', 5], ['set', 3], ['sleep', 5], ['egen', 4],
  ['collapse', 8], ['encode', 6], ['decode', 6], ['duplicates', 10], ['order', 5],
  ['preserve', 8], ['restore', 7], ['reshape', 7], ['ds', 2], ['assert', 6], ['predict', 4],
  ['test', 4], ['lincom', 6], ['tabstat', 7], ['mean', 4], ['recode', 6], ['destring', 8],
  ['tostring', 8], ['xtset', 5], ['tsset', 5], ['logit', 5], ['probit', 6], ['help', 1],
  ['capturecsv', 10],
];

const PREFIXES = [['quietly', 3], ['capture', 3], ['noisily', 1]];
const BY_PREFIXES = [['by', 2], ['bysort', 3]];
const BLOCK_HEADERS = ['if', 'else', 'while', 'foreach', 'forvalues', 'forv', 'forva', 'forval', 'forvalu', 'forvalue'];

// Options whose argument is a file name.
const FILE_OPTION = /\b(sa|sav|savi|savin|saving|using|filename)\s*\(([^)]*)\)/g;
// Functions of the expression language that read or write a named file.
const FILE_FUNCTION = /\bfile(read|write|exists|readerror|writeerror)\s*\(/;
// Extended macro functions that list a folder or read the environment.
const MACRO_DIR = /:\s*dir\b/;
const MACRO_ENV = /:\s*env(ironment)?\b/;
const MACRO_SYNTAX = /[`$]/;
// A macro joined to a name that is called: `f'read( or file`x'( or $f(.
const FUNCTION_FROM_MACRO = /(`[^'\s]*'|\$\{?[A-Za-z_]\w*\}?)[A-Za-z0-9_]*\s*\(|[A-Za-z0-9_](`[^'\s]*'|\$\{?[A-Za-z_]\w*\}?)[A-Za-z0-9_`'$]*\s*\(/;
// local x : `f' ... : the extended function itself from a macro.
const MACRO_FUNCTION_FROM_MACRO = /:\s*[`$]/;
// A URL in place of a file name: the engine would fetch it.
const URL = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//;
// Do-file names the engine runs; a log must not be one of them, or a log
// still open could write into a do-file while it runs.
const RUNNABLE_EXTENSION = /\.(do|doh|ado|mata)$/i;

function abbreviationOf(word, table) {
  for (const entry of table) {
    const [name, shortest] = Array.isArray(entry) ? entry : [entry.name, entry.shortest];
    if (word.length >= shortest && name.startsWith(word)) return entry;
  }
  return null;
}

// Splits on blanks, keeping "..." and `"..."' whole. Stops at a `//`
// comment that follows a blank.
function tokens(text) {
  const found = [];
  let at = 0;
  while (at < text.length) {
    while (at < text.length && /\s/.test(text[at])) at++;
    if (at >= text.length) break;
    if (text.startsWith('//', at) && (at === 0 || /\s/.test(text[at - 1]))) break;
    const start = at;
    if (text.startsWith('`"', at)) {
      const close = text.indexOf('"\'', at + 2);
      at = close < 0 ? text.length : close + 2;
    } else if (text[at] === '"') {
      const close = text.indexOf('"', at + 1);
      at = close < 0 ? text.length : close + 1;
    } else {
      while (at < text.length && !/\s/.test(text[at]) && text[at] !== ',' && text[at] !== '"' && !text.startsWith('`"', at)) at++;
      if (at === start) at++;
    }
    found.push({ text: text.slice(start, at), start });
  }
  return found;
}

function unquote(token) {
  if (token.startsWith('`"') && token.endsWith('"\'') && token.length >= 4) return token.slice(2, -2);
  if (token.startsWith('"') && token.endsWith('"') && token.length >= 2) return token.slice(1, -1);
  return token;
}

// Index of the first `ch` outside quotes and brackets, or -1.
function findOutside(text, ch, from = 0) {
  let depth = 0;
  let quoted = false;
  for (let i = from; i < text.length; i++) {
    const c = text[i];
    if (c === '"') quoted = !quoted;
    else if (quoted) continue;
    else if (c === '(' || c === '[') depth++;
    else if (c === ')' || c === ']') depth = Math.max(0, depth - 1);
    else if (c === ch && depth === 0) return i;
  }
  return -1;
}

// The text with /* */ comments (nested, as the engine nests them) replaced
// by a blank; line breaks inside a comment are kept so lines stay lines.
function withoutBlockComments(text) {
  let out = '';
  let depth = 0;
  for (let i = 0; i < text.length; i++) {
    if (text.startsWith('/*', i)) {
      depth++;
      i++;
      if (depth === 1) out += ' ';
      continue;
    }
    if (depth > 0 && text.startsWith('*/', i)) {
      depth--;
      i++;
      continue;
    }
    if (depth === 0 || text[i] === '\n') out += text[i];
  }
  return out;
}

function candidateLines(text) {
  const raw = text.split(/\r\n|\r|\n/);
  const uncommented = withoutBlockComments(text);
  const joined = uncommented.replace(/\/\/\/[^\n]*\n/g, ' ').split(/\r\n|\r|\n/);
  return [...new Set([...raw, ...uncommented.split(/\r\n|\r|\n/), ...joined])];
}

/**
 * Checks command text and throws a Refusal for the first thing it may not
 * do. `root` is the real path of the folder files must stay under, `cwd`
 * the engine's folder now. Do-files named by `do`, `run` and `include` are
 * read and checked the same way, with what they name in turn.
 */
function checkCommands(text, { root, cwd, allowShell = false }) {
  const scan = { root, allowShell, paths: [], doFiles: [], writeTargets: [] };
  scanText(text, scan);
  checkRunnableWrites(scan);
  let folders = [cwd];
  const scanned = new Set();
  for (let next = 0; ; ) {
    folders = reachableFolders(scan, folders);
    for (const entry of scan.paths) for (const folder of folders) resolveInside(entry.path, folder, scan, entry.command);
    if (next === scan.doFiles.length) break;
    for (; next < scan.doFiles.length; next++) {
      const doFile = scan.doFiles[next];
      for (const folder of folders) {
        const found = locateDoFile(doFile, folder, scan);
        // Not here, the engine could look for it along its own search path.
        if (found === null) throw new Refusal(`${JSON.stringify(doFile.path)} (in "${doFile.command}") is not a do-file under ${root}`);
        if (scanned.has(found)) continue;
        if (scanned.size >= MAX_DO_FILES) throw new Refusal(`more than ${MAX_DO_FILES} do-files to follow; run them in separate calls`);
        scanned.add(found);
        try {
          scanText(fs.readFileSync(found, 'utf8'), scan);
        } catch (error) {
          if (!(error instanceof Refusal)) throw error;
          throw new Refusal(`${path.relative(root, found)} (run by "${doFile.command}"): ${error.message}`, error);
        }
      }
    }
  }
  checkRunnableWrites(scan);
  return { folders };
}

// A do-file is checked as it is now; a write in the same call must not be
// able to put other commands into one before the engine reads it.
function checkRunnableWrites(scan) {
  const runnable = scan.writeTargets.find((entry) => RUNNABLE_EXTENSION.test(entry.path));
  if (scan.doFiles.length > 0 && runnable) {
    throw new Refusal(`"${runnable.command}" writes ${JSON.stringify(runnable.path)} in the same call as a do-file runs; write do-files and run them in separate calls`);
  }
}

const MAX_DO_FILES = 64;
const MAX_FOLDERS = 32;

// Every folder the engine could be in while the text runs: the present
// one and each `cd` target from each of those, whatever order the lines run
// in and however often (a loop). So `cd ..` is refused even after a `cd`
// into a subfolder in the same text.
function reachableFolders(scan, start) {
  const folders = [...start];
  for (let changed = true; changed; ) {
    changed = false;
    for (const target of scan.paths.filter((entry) => entry.changesFolder)) {
      for (const folder of [...folders]) {
        const resolved = resolveInside(target.path, folder, scan, target.command);
        // A cd to a folder that does not exist fails and changes nothing.
        if (folders.includes(resolved) || !isFolder(resolved)) continue;
        if (folders.length >= MAX_FOLDERS) throw new Refusal('too many folder changes (cd) to follow; change folder in a call of its own');
        folders.push(resolved);
        changed = true;
      }
    }
  }
  return folders;
}

function scanText(text, scan) {
  if (/^\s*#\s*d/m.test(text)) throw new Refusal('#delimit is not taken here: write one command per line');
  if (FILE_FUNCTION.test(text)) {
    throw new Refusal('the file functions (fileread, filewrite, fileexists) are not available here; use load_data and save_data, or commands with files under the root');
  }
  for (const line of candidateLines(text)) scanLine(line, scan);
}

// One line: where commands can begin in it, and each of those checked.
function scanLine(line, scan) {
  let text = line.trim();
  // Braces that open and close blocks, and `else`, stand before a command.
  for (;;) {
    const before = text;
    text = text.replace(/^[{}]\s*/, '');
    if (/^else\b/.test(text)) text = text.slice(4).trimStart();
    if (text === before) break;
  }
  if (text === '') return;
  const first = /^[A-Za-z_]+/.exec(text);
  if (first && BLOCK_HEADERS.includes(first[0])) {
    if (text.endsWith('{')) return;
    // A one-line `if exp command`: where the expression ends is the
    // engine's to decide, so every word after `if` may begin the command.
    // (The other headers without their brace fail in the engine; they are
    // read the same way.)
    if (MACRO_SYNTAX.test(text)) {
      throw new Refusal(`"${clip(text)}": a one-line ${first[0]} with macros cannot be checked; write it as a block, ${first[0]} ... { ... }`);
    }
    const after = first[0].length;
    for (const token of tokens(text.slice(after))) checkStatement(text.slice(after + token.start), scan, { candidate: true });
    return;
  }
  checkStatement(text, scan, { candidate: false });
}

// Strips quietly/capture/noisily and by-prefixes, then checks the command.
// A `candidate` is a position that may or may not begin a command: only a
// command recognised there counts.
function checkStatement(statement, scan, { candidate }) {
  let text = statement.trimStart();
  for (;;) {
    if (text.startsWith('!') && !(candidate && text.startsWith('!='))) refuseShell('!', scan);
    if (/^[`$]/.test(text)) {
      throw new Refusal(`the command word of "${clip(statement)}" comes from a macro, which cannot be checked before it runs; write the command out`);
    }
    const match = /^[A-Za-z_][A-Za-z0-9_]*/.exec(text);
    if (!match) return;
    const word = match[0].toLowerCase();
    let rest = text.slice(match[0].length);
    if (abbreviationOf(word, PREFIXES)) {
      rest = rest.trimStart();
      if (rest.startsWith(':')) rest = rest.slice(1);
      text = rest.trimStart();
      continue;
    }
    if (abbreviationOf(word, BY_PREFIXES)) {
      const colon = findOutside(rest, ':');
      if (colon < 0) return;
      if (MACRO_SYNTAX.test(rest.slice(0, colon))) {
        throw new Refusal(`the by-prefix of "${clip(statement)}" holds a macro, which could end the prefix early and start another command; write it out`);
      }
      text = rest.slice(colon + 1).trimStart();
      continue;
    }
    checkCommand(word, rest, statement, scan);
    return;
  }
}

function checkCommand(word, rest, statement, scan) {
  const os = abbreviationOf(word, OS_COMMANDS);
  if (os) refuseShell(os[0], scan);
  if (word === 'program' && /\bplugin\b/.test(rest)) refuseShell('program ..., plugin', scan);
  const macroDefinition = word === 'local' || word === 'global';
  if (macroDefinition && MACRO_ENV.test(rest)) refuseShell(`${word} : env`, scan);
  if (macroDefinition && MACRO_FUNCTION_FROM_MACRO.test(rest)) {
    throw new Refusal(`"${clip(statement)}": an extended macro function named through a macro cannot be checked; write it out`);
  }
  if (FUNCTION_FROM_MACRO.test(rest)) {
    throw new Refusal(`"${clip(statement)}": a function name built from a macro cannot be checked (it could name fileread or filewrite); write it out`);
  }
  // Prefix commands (version #:, xi:, bootstrap ...:, frame NAME:) run the
  // command after their colon: each colon may begin one.
  if (!macroDefinition && !abbreviationOf(word, NO_FILE_COMMANDS)) {
    for (let colon = findOutside(rest, ':'); colon >= 0; colon = findOutside(rest, ':', colon + 1)) {
      checkStatement(rest.slice(colon + 1), scan, { candidate: true });
    }
  }

  let file = abbreviationOf(word, FILE_COMMANDS);
  if (file && file.only) {
    // A subcommand written out (no macro joined to it) that names no file.
    const sub = /^\s*([A-Za-z_][A-Za-z0-9_]*)(?![`$\w])/.exec(rest);
    if (sub && !file.only.some((name) => name.startsWith(sub[1]))) {
      if (file.otherwiseNoFile) return;
      file = null;
    }
  }
  if (!file && (word === 'local' || word === 'global') && MACRO_DIR.test(rest)) file = { name: `${word} : dir` };
  const literalUsing = /(^|\s)using(\s|"|$)/.test(rest);
  const hasFileOption = new RegExp(FILE_OPTION.source).test(rest);
  if (!file && !literalUsing && !hasFileOption) {
    if (MACRO_SYNTAX.test(rest) && !abbreviationOf(word, NO_FILE_COMMANDS)) {
      throw new Refusal(`"${clip(statement)}" holds a macro, and ${word} may name a file through one (using, saving()); the server cannot check a file name before the engine expands it, so write the command without macros`);
    }
    return;
  }
  const name = file ? file.name : word;
  if (MACRO_SYNTAX.test(rest)) {
    throw new Refusal(`"${clip(statement)}" names a file and holds a macro; the server cannot check a file name before the engine expands it, so write the file name out`);
  }

  const options = findOutside(rest, ',');
  const body = options < 0 ? rest : rest.slice(0, options);
  // Every word before the options is taken as a path: variable names and
  // the like resolve inside the root and pass.
  const paths = tokens(body).map((token) => unquote(token.text));
  for (const match of rest.matchAll(FILE_OPTION)) {
    for (const token of tokens(match[2])) paths.push(unquote(token.text));
  }
  if (file && file.changesFolder && paths.length === 0) {
    throw new Refusal(`"${name}" without a folder goes to the home folder, outside the root`);
  }
  if (file && file.log && paths.some((p) => RUNNABLE_EXTENSION.test(p))) {
    throw new Refusal(`"${name}" may not write its log into a do-file`);
  }
  if (file && file.runs && paths.length > 0 && path.extname(paths[0]) !== '' && !RUNNABLE_EXTENSION.test(paths[0])) {
    throw new Refusal(`"${name}" runs only do-files (.do, .doh, .ado or no extension), not ${JSON.stringify(paths[0])}`);
  }
  for (const p of paths) {
    if (/["\r\n]/.test(p)) throw new Refusal(`the file name ${JSON.stringify(p)} of "${name}" has a character that cannot be checked`);
    scan.paths.push({ path: p, command: name, changesFolder: Boolean(file && file.changesFolder) });
    if (!file || file.writes) scan.writeTargets.push({ path: p, command: name });
  }
  if (file && file.runs && paths.length > 0) scan.doFiles.push({ path: paths[0], command: name });
}

function refuseShell(command, scan) {
  if (scan.allowShell) return;
  throw new Refusal(
    `"${command}" reaches the operating system (or runs code outside the engine's language); it is refused unless the server was started with --allow-shell`,
    { needsShell: true }
  );
}

function clip(text) {
  const trimmed = text.trim();
  return trimmed.length > 80 ? `${trimmed.slice(0, 77)}...` : trimmed;
}

// Resolves `file` from `folder` the way the operating system will, one
// segment at a time through symbolic links, and throws unless it lands
// under the root. A name without an extension is also checked with each
// extension the engine might add: any entry of its folder that begins
// with the name and a dot.
function resolveInside(file, folder, scan, command) {
  const shown = JSON.stringify(file);
  const outside = () => new Refusal(`${shown} (in "${command}") is outside the folder this server may use (${scan.root})`);
  if (file === '') return folder;
  if (URL.test(file)) throw new Refusal(`${shown} (in "${command}") is a URL; only files under ${scan.root} may be used`);
  // The engine takes \ for / in file names, and ~ for the home folder.
  const normal = file.replace(/\\/g, '/');
  if (normal.startsWith('~')) throw outside();
  let current = normal.startsWith('/') ? '/' : folder;
  let exists = true;
  for (const segment of normal.split('/')) {
    if (segment === '' || segment === '.') continue;
    if (segment === '..') {
      current = path.dirname(current);
      continue;
    }
    const next = path.join(current, segment);
    if (exists) {
      try {
        current = fs.realpathSync(next);
        continue;
      } catch (error) {
        // A link whose target does not exist: where it points is the question.
        if (isLink(next)) throw outside();
        exists = false;
      }
    }
    current = next;
  }
  if (!isUnder(current, scan.root)) throw outside();
  const parent = path.dirname(current);
  const base = path.basename(current);
  let siblings = [];
  try {
    siblings = fs.readdirSync(parent).filter((entry) => entry.startsWith(`${base}.`));
  } catch (error) {
    siblings = [];
  }
  for (const sibling of siblings) {
    let real;
    try {
      real = fs.realpathSync(path.join(parent, sibling));
    } catch (error) {
      if (isLink(path.join(parent, sibling))) throw outside();
      continue;
    }
    if (!isUnder(real, scan.root)) throw outside();
  }
  return current;
}

function isFolder(file) {
  try {
    return fs.statSync(file).isDirectory();
  } catch (error) {
    return false;
  }
}

function isLink(file) {
  try {
    return fs.lstatSync(file).isSymbolicLink();
  } catch (error) {
    return false;
  }
}

function isUnder(file, root) {
  return file === root || file.startsWith(root.endsWith('/') ? root : `${root}/`);
}

// The file `do NAME` reads from `folder`: NAME, or NAME.do when NAME has
// no extension; null when there is none.
function locateDoFile(doFile, folder, scan) {
  const resolved = resolveInside(doFile.path, folder, scan, doFile.command);
  const candidates = path.extname(resolved) === '' ? [`${resolved}.do`, resolved] : [resolved];
  for (const file of candidates) {
    try {
      if (fs.statSync(file).isFile()) return file;
    } catch (error) {
      // not there: the next candidate
    }
  }
  return null;
}

module.exports = { checkCommands, resolveInside, Refusal };
