'use strict';

// Completion of what is typed: a command name where a command starts (at
// the line's start, after a prefix such as quietly or capture, after the
// colon of `by ...:`), a file name where one is due (after `using`, and
// after the commands that take a file as their first word), else a
// variable name.
const fs = require('fs');
const path = require('path');

// Characters that end a word: blanks, operators, quotes and brackets.
const WORD_BREAK = /[\s,=()+\-*/<>!&|^~"'[\]:;{}]/;
// A file name ends only at a blank or a quote.
const PATH_BREAK = /[\s"']/;
// Where the engine's help page has no Syntax section to tell, the commands
// whose first argument is a file (the rest name one after `using`).
const FILE_FIRST_FALLBACK = new Set(['use', 'save', 'do', 'run']);
// A syntax line whose first argument is a file: "use filename [, clear]",
// "save [filename] [, replace]".
const FILE_FIRST_SYNTAX = /^\s*\S+\s+\[?filename\b/;
// A prefix is recognised from its first three letters (`qui`, `cap`).
const PREFIX_MIN = 3;
const BY_PREFIX = /^by(s(o(rt?)?)?)?$/;

// The part of `before` that belongs to the command being typed: what
// follows the last colon outside quotes (`by region:`), without its
// prefixes.
function commandPart(before, prefixes) {
  let quoted = false;
  let start = 0;
  for (let i = 0; i < before.length; i += 1) {
    if (before[i] === '"') quoted = !quoted;
    else if (before[i] === ':' && !quoted) start = i + 1;
  }
  const words = before.slice(start).trim().split(/\s+/).filter((word) => word !== '');
  // `by` and `bysort` take a variable list up to their colon, handled above.
  const isPrefix = (word) => !BY_PREFIX.test(word) &&
    prefixes.some((name) => name.startsWith(word) && word.length >= Math.min(PREFIX_MIN, name.length));
  while (words.length > 0 && isPrefix(words[0])) words.shift();
  return words;
}

// Whether `name`'s first argument is a file, by the Syntax section of its
// help page.
function takesFileFirst(name) {
  if (!this.fileFirst.has(name)) {
    const page = this.helpPage(name);
    const syntax = page === null ? null : /^Syntax\n((?:[ \t]+.*\n?)+)/m.exec(page);
    this.fileFirst.set(name, syntax === null
      ? FILE_FIRST_FALLBACK.has(name)
      : syntax[1].split('\n').some((line) => FILE_FIRST_SYNTAX.test(line)));
  }
  return this.fileFirst.get(name);
}

// What kind of name the word at the end of `line` is, and the word.
// `fileFirst(name)` says whether a command takes a file as its first word.
function placeAt(line, prefixes, fileFirst = (name) => FILE_FIRST_FALLBACK.has(name)) {
  let pathStart = line.length;
  while (pathStart > 0 && !PATH_BREAK.test(line[pathStart - 1])) pathStart -= 1;
  const words = commandPart(line.slice(0, pathStart), prefixes);
  if (words.length > 0 && (words[words.length - 1] === 'using' || (words.length === 1 && fileFirst(words[0])))) {
    return { kind: 'file', word: line.slice(pathStart), before: line.slice(0, pathStart) };
  }
  let start = line.length;
  while (start > 0 && !WORD_BREAK.test(line[start - 1])) start -= 1;
  const before = line.slice(0, start);
  const commandWords = commandPart(before, prefixes);
  const atCommand = commandWords.length === 0 && !/["']\s*$/.test(before);
  const helpTopic = commandWords.length === 1 && commandWords[0] === 'help';
  return { kind: atCommand || helpTopic ? 'command' : 'variable', topic: helpTopic, word: line.slice(start), before };
}

// File and folder names in `dir` (relative to `cwd`) that start as `word`
// does; folders end with a slash, hidden entries show only when asked for.
function fileNames(word, cwd) {
  const slash = word.lastIndexOf('/');
  const folder = slash >= 0 ? word.slice(0, slash + 1) : '';
  const stem = word.slice(slash + 1);
  let entries;
  try {
    entries = fs.readdirSync(path.resolve(cwd, folder || '.'), { withFileTypes: true });
  } catch (error) {
    return [];
  }
  return entries
    .filter((entry) => entry.name.startsWith(stem) && (stem.startsWith('.') || !entry.name.startsWith('.')))
    .map((entry) => `${folder}${entry.name}${entry.isDirectory() ? '/' : ''}`)
    .sort();
}

// Names of `kind` ('command', 'variable', 'file') that start as `word`.
function completeWord(word, kind, { cwd = process.cwd() } = {}) {
  if (kind === 'file') return fileNames(word, cwd);
  const names = kind === 'command' ? this.commandNames() : this.variableNames();
  return [...new Set(names)].filter((name) => name.startsWith(word)).sort();
}

/**
 * A readline completer over the whole line: [matches, word]. A completed
 * command name goes on with a blank (not a help topic).
 */
function completeLine(line, { cwd = process.cwd() } = {}) {
  const { prefixes } = this.helpListing();
  const { kind, topic, word } = placeAt(line, prefixes, (name) => this.takesFileFirst(name));
  const hits = this.completeWord(word, kind, { cwd });
  return [kind === 'command' && !topic ? hits.map((name) => `${name} `) : hits, word];
}

module.exports = { completeWord, completeLine, takesFileFirst, placeAt, fileNames };
