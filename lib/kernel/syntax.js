'use strict';

// Just enough of the command language's lexical rules for a notebook: where
// blocks open and close, where a line continues, where a comment hides a
// brace, and which lines are the kernel's own magics.

// Walks one line from `state` and returns the state after it. Braces inside
// "strings", `"compound strings"' and comments do not count. A `//` or
// `///` starts a comment only at the line's start or after a blank, as the
// engine reads it; `///` also joins the next line to this one.
function scanLine(line, state) {
  let { depth, inBlockComment, minDepth } = state;
  let continued = false;
  let i = 0;
  const lineStart = !state.continued;
  if (!inBlockComment && lineStart && /^\s*\*/.test(line)) {
    return { depth, inBlockComment, minDepth, continued: /(^|\s)\/\/\/\s*$/.test(line) };
  }
  while (i < line.length) {
    if (inBlockComment) {
      const end = line.indexOf('*/', i);
      if (end < 0) return { depth, inBlockComment, minDepth, continued: false };
      inBlockComment = false;
      i = end + 2;
      continue;
    }
    const ch = line[i];
    const afterBlank = i === 0 || /\s/.test(line[i - 1]);
    if (ch === '/' && line[i + 1] === '*') {
      inBlockComment = true;
      i += 2;
    } else if (ch === '/' && line[i + 1] === '/' && afterBlank) {
      continued = line.startsWith('///', i);
      break;
    } else if (ch === '`' && line[i + 1] === '"') {
      const end = line.indexOf('"\'', i + 2);
      i = end < 0 ? line.length : end + 2;
    } else if (ch === '"') {
      const end = line.indexOf('"', i + 1);
      i = end < 0 ? line.length : end + 1;
    } else {
      if (ch === '{') depth += 1;
      else if (ch === '}') {
        depth -= 1;
        minDepth = Math.min(minDepth, depth);
      }
      i += 1;
    }
  }
  return { depth, inBlockComment, minDepth, continued };
}

const START = Object.freeze({ depth: 0, inBlockComment: false, minDepth: 0, continued: false });

const MAGIC_LINE = /^\s*%([A-Za-z_]\w*)(?:\s+(.*?))?\s*$/;

// Calls onLine(line, magic) for each line, where magic is the match of a
// kernel magic or null, and returns the state after the last line. A `%`
// line counts as a magic only where a command could start: outside braces,
// comments and continuations.
function walk(code, onLine = () => {}) {
  let state = START;
  for (const line of code.split(/\r?\n/)) {
    const atCommandStart = state.depth <= 0 && !state.continued && !state.inBlockComment;
    const magic = atCommandStart ? MAGIC_LINE.exec(line) : null;
    onLine(line, magic);
    if (magic === null) state = scanLine(line, state);
  }
  return state;
}

// The answer to is_complete_request.
function isComplete(code) {
  const state = walk(code);
  if (state.minDepth < 0) return { status: 'invalid' };
  if (state.depth > 0 || state.continued || state.inBlockComment) {
    return { status: 'incomplete', indent: '    '.repeat(Math.max(state.depth, 0)) };
  }
  return { status: 'complete' };
}

// Cuts a cell into the command blocks the engine runs and the magic lines
// the kernel answers itself, in order.
function splitCell(code) {
  const units = [];
  let block = [];
  const flush = () => {
    if (block.some((line) => line.trim() !== '')) units.push({ kind: 'code', code: block.join('\n') });
    block = [];
  };
  walk(code, (line, magic) => {
    if (magic === null) {
      block.push(line);
      return;
    }
    flush();
    units.push({ kind: 'magic', name: magic[1], args: magic[2] || '' });
  });
  flush();
  return units;
}

// Code points, as the protocol counts cursor positions, to a string index.
function cursorIndex(code, cursorPos) {
  if (typeof cursorPos !== 'number' || !Number.isFinite(cursorPos) || cursorPos < 0) return code.length;
  let index = 0;
  for (let n = 0; n < cursorPos && index < code.length; n += 1) {
    index += code.codePointAt(index) > 0xffff ? 2 : 1;
  }
  return index;
}

function codePoints(text) {
  let n = 0;
  for (let i = 0; i < text.length; i += text.codePointAt(i) > 0xffff ? 2 : 1) n += 1;
  return n;
}

// The word around (or just before) the cursor, and what kind of name it
// stands for: 'local' after a backtick, 'global' after $ or ${, 'magic'
// after a line-leading %, 'command' first on its line or after a prefix
// (`prefixes`: the engine's names, each also from its first three letters),
// else 'variable'.
const PREFIX_MIN = 3;

function wordAt(code, cursorPos, { wholeWord = false, prefixes = [] } = {}) {
  const cursor = cursorIndex(code, cursorPos);
  let start = cursor;
  while (start > 0 && /\w/.test(code[start - 1])) start -= 1;
  let end = cursor;
  if (wholeWord) while (end < code.length && /\w/.test(code[end])) end += 1;
  const word = code.slice(start, end);
  const lineStart = code.lastIndexOf('\n', start - 1) + 1;
  const before = code.slice(lineStart, start);
  let kind = 'variable';
  if (before.endsWith('`')) kind = 'local';
  else if (before.endsWith('${') || before.endsWith('$')) kind = 'global';
  else if (/^\s*%$/.test(before)) kind = 'magic';
  else {
    const words = before.trim().split(/\s+/).filter((w) => w !== '');
    const isPrefix = (word) => prefixes.some((name) => name.startsWith(word) && word.length >= Math.min(PREFIX_MIN, name.length));
    const prefixOnly = words.every((w) => isPrefix(w.replace(/:$/, '')));
    if (words.length === 0 || prefixOnly || /:\s*$/.test(before)) kind = 'command';
  }
  return { word, kind, start: codePoints(code.slice(0, start)), end: codePoints(code.slice(0, end)) };
}

module.exports = { isComplete, splitCell, wordAt };
