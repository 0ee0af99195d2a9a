'use strict';

// Stored results as values: the scalars, macros and matrices that r-, e- and
// s-class commands leave behind, read from the engine's `return list`,
// `ereturn list`, `sreturn list` and `matrix list` layouts.

const { codes, engineError, withCode } = require('./errors');

const LIST_COMMANDS = Object.freeze({ r: 'return list', e: 'ereturn list', s: 'sreturn list' });

// %21.16g is the widest layout the engine documents for `matrix list`; it
// shows as many digits as `return list` shows for scalars.
const MATRIX_FORMAT = '%21.16g';

const NAME = '[A-Za-z_][A-Za-z0-9_]*';
const NUMBER = /^[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?$/;
const MISSING = /^\.[a-z]?$/;
const SECTION = /^(scalars|macros|matrices|functions):\s*$/;

function parseError(message, text) {
  return withCode(new Error(message), codes.PARSE_ERROR, { output: text });
}

// Keys come from the engine; a name such as __proto__ must land as an own
// property, not reach the prototype.
function setOwn(target, key, value) {
  Object.defineProperty(target, key, { value, enumerable: true, writable: true, configurable: true });
}

// A printed number, or null for `.` and `.a` to `.z`; undefined when the
// text is neither.
function readNumber(text) {
  if (MISSING.test(text)) return null;
  if (!NUMBER.test(text)) return undefined;
  return Number(text);
}

/**
 * Parses the text of `return list` (kind 'r'), `ereturn list` ('e') or
 * `sreturn list` ('s') into { scalars, macros, matrices }, where matrices
 * maps each name to { rows, columns } as the listing gives its size.
 */
function parseResultList(text, kind) {
  const scalars = {};
  const macros = {};
  const matrices = {};
  const scalarLine = new RegExp(`^\\s*${kind}\\((${NAME})\\)\\s+=\\s+(\\S+)\\s*$`);
  const macroLine = new RegExp(`^(\\s*${kind}\\((${NAME})\\)\\s+:\\s+)"(.*)$`);
  const matrixLine = new RegExp(`^\\s*${kind}\\((${NAME})\\)\\s+:\\s+(\\d+)\\s+x\\s+(\\d+)\\s*$`);
  const startsEntry = new RegExp(`^\\s*${kind}\\(${NAME}\\)\\s+[:=]`);

  let section = null;
  // The macro being read: a long value wraps onto continuation lines
  // indented to the column where its text began.
  let macro = null;
  const finishMacro = () => {
    if (macro === null) return;
    const value = macro.text.replace(/\s+$/, '');
    if (!value.endsWith('"')) throw parseError(`the value of ${kind}(${macro.name}) has no closing quote`, text);
    setOwn(macros, macro.name, value.slice(0, -1));
    macro = null;
  };

  for (const line of text.replace(/\r\n/g, '\n').split('\n')) {
    const heading = SECTION.exec(line);
    if (heading) {
      finishMacro();
      section = heading[1];
      continue;
    }
    if (section === 'macros') {
      const match = macroLine.exec(line);
      if (match) {
        finishMacro();
        macro = { name: match[2], column: match[1].length + 1, text: match[3] };
      } else if (macro !== null && line.trim() !== '' && !startsEntry.test(line)) {
        const indent = line.length - line.trimStart().length;
        macro.text += line.slice(Math.min(indent, macro.column));
      } else if (line.trim() !== '') {
        throw parseError(`unexpected line among the macros: ${line}`, text);
      }
      continue;
    }
    if (line.trim() === '') continue;
    if (section === 'scalars') {
      const match = scalarLine.exec(line);
      const value = match ? readNumber(match[2]) : undefined;
      if (value === undefined) throw parseError(`unexpected line among the scalars: ${line}`, text);
      setOwn(scalars, match[1], value);
    } else if (section === 'matrices') {
      const match = matrixLine.exec(line);
      if (!match) throw parseError(`unexpected line among the matrices: ${line}`, text);
      setOwn(matrices, match[1], { rows: Number(match[2]), columns: Number(match[3]) });
    } else if (section === null) {
      throw parseError(`unexpected line before the first section: ${line}`, text);
    }
    // Functions (e(sample)) carry no value to read.
  }
  finishMacro();
  return { scalars, macros, matrices };
}

function tokens(line) {
  return line.trim().split(/\s+/);
}

/**
 * Parses the text of `matrix list NAME, format(...)` into
 * { rows, columns, values }: row and column names, and the cells row by row
 * (null for a missing value). A wide matrix is printed in blocks of columns,
 * each with its own heading line; a symmetric one shows its lower triangle,
 * each block starting at the row of the block's first column, and the upper
 * triangle is filled in from it.
 */
function parseMatrixList(text, { columnNames = null } = {}) {
  const lines = text.replace(/\r\n/g, '\n').split('\n');
  let at = 0;
  while (at < lines.length && lines[at].trim() === '') at += 1;
  const title = /^\s*(symmetric\s+)?(\S+)\[(\d+),(\d+)\]\s*$/.exec(lines[at] || '');
  if (!title) throw parseError('the matrix listing has no title line', text);
  const symmetric = title[1] !== undefined;
  const rowCount = Number(title[3]);
  const columnCount = Number(title[4]);
  at += 1;

  const rows = new Array(rowCount).fill(null);
  const columns = [];
  const values = Array.from({ length: rowCount }, () => new Array(columnCount).fill(null));
  const seen = Array.from({ length: rowCount }, () => new Array(columnCount).fill(false));

  let block = null;
  let placed = 0;
  const finishBlock = () => {
    if (block === null) return;
    // With the names known apart, a heading line is read only as the start
    // of a block (its names may run together); the block is as wide as its
    // widest row.
    if (columnNames !== null) {
      const width = Math.max(...block.rows.map(([, cells]) => cells.length));
      block.start = placed;
      placed += width;
    }
    // The rows of a block are the last ones of the matrix: all of them, or
    // for a symmetric matrix those from the block's first column on.
    const first = rowCount - block.rows.length;
    if (block.rows.length === 0 || first < 0 || (symmetric && first !== block.start && first !== 0)) {
      throw parseError('a block of the matrix listing has an unexpected number of rows', text);
    }
    block.rows.forEach(([name, cells], i) => {
      const row = first + i;
      if (rows[row] === null) rows[row] = name;
      else if (rows[row] !== name) throw parseError(`row ${row + 1} is named both ${rows[row]} and ${name}`, text);
      cells.forEach((cell, j) => {
        values[row][block.start + j] = cell;
        seen[row][block.start + j] = true;
      });
    });
    block = null;
  };

  let equations = null;
  for (; at < lines.length; at += 1) {
    const line = lines[at];
    if (line.trim() === '') {
      finishBlock();
      continue;
    }
    const parts = tokens(line);
    const cells = parts.slice(1).map(readNumber);
    const isData = block !== null && cells.length > 0 && cells.every((cell) => cell !== undefined);
    if (isData) {
      if (columnNames === null && cells.length > block.names.length) throw parseError(`a row has more cells than the block has columns: ${line}`, text);
      block.rows.push([parts[0], cells]);
      continue;
    }
    if (parts.every((part) => part.endsWith(':'))) {
      // Equation names above the column names of a multi-equation matrix.
      finishBlock();
      equations = parts.map((part) => part.slice(0, -1));
      continue;
    }
    finishBlock();
    const names = equations !== null && equations.length === parts.length
      ? parts.map((part, i) => `${equations[i]}:${part}`)
      : parts;
    equations = null;
    block = { start: columns.length, names, rows: [] };
    columns.push(...names);
  }
  finishBlock();

  // The listing may shorten long column names (with ~); the matrix's own
  // names, read apart, stand in for them.
  if (columnNames !== null) {
    if (columnNames.length !== columnCount || placed !== columnCount) {
      throw parseError(`the matrix listing does not show ${columnCount} columns named ${columnNames.join(' ')}`, text);
    }
    columns.splice(0, columns.length, ...columnNames);
  }
  if (columns.length !== columnCount || rows.some((name) => name === null)) {
    throw parseError(`the matrix listing does not show ${rowCount} x ${columnCount} cells`, text);
  }
  for (let i = 0; i < rowCount; i += 1) {
    for (let j = 0; j < columnCount; j += 1) {
      if (seen[i][j]) continue;
      if (symmetric && j > i && seen[j][i]) values[i][j] = values[j][i];
      else throw parseError(`cell [${i + 1},${j + 1}] is missing from the matrix listing`, text);
    }
  }
  return { rows, columns, values };
}

// Runs one block of commands; a failure is an engine error.
async function runChecked(run, code, context) {
  const result = await run(code);
  if (result.returnCode !== 0) throw engineError(result, context);
  return result.output;
}

// The output of each command of a block run with echo, in order. Each
// command is echoed as ". " + command, so a line that equals one of those
// echoes starts that command's part.
function splitEchoed(output, commands) {
  const lines = output.replace(/\r\n/g, '\n').split('\n');
  const parts = [];
  let at = 0;
  for (const command of commands) {
    const echo = `. ${command}`;
    while (at < lines.length && lines[at] !== echo) at += 1;
    if (at === lines.length) throw parseError(`the output lacks the echo of ${command}`, output);
    const start = at + 1;
    at = start;
    const next = parts.length + 1 < commands.length ? `. ${commands[parts.length + 1]}` : null;
    while (at < lines.length && lines[at] !== next) at += 1;
    parts.push(lines.slice(start, at).join('\n'));
  }
  return parts;
}

// The local that receives a matrix's column names, and the commands that
// print them on one line, each name once, never shortened.
const NAMES_LOCAL = '__tarnwell_colnames';
function columnNameCommands(matrix) {
  return [`local ${NAMES_LOCAL} : colnames ${matrix}`, `display "\`${NAMES_LOCAL}'"`];
}

function createResultReaders({ run }) {
  const runEchoed = (code) => run(code, { echo: true });
  // Whether the engine has the `: colnames` macro function; until it is
  // known to, the names come from the listing as a fallback.
  let namesWork = null;

  // The listing, each matrix's listing and (where the engine has it) each
  // matrix's column names, from one block.
  async function listWithMatrices(kind, listCommand, names) {
    const matrixCommands = names.map((name) => `matrix list ${kind}(${name}), format(${MATRIX_FORMAT})`);
    const nameCommands = namesWork === false ? [] : names.flatMap((name) => columnNameCommands(`${kind}(${name})`));
    const commands = [listCommand, ...matrixCommands, ...nameCommands];
    const result = await runEchoed(commands.join('\n'));
    if (result.returnCode !== 0 && namesWork === null && nameCommands.length > 0) {
      namesWork = false;
      return listWithMatrices(kind, listCommand, names);
    }
    if (result.returnCode !== 0) throw engineError(result, 'matrix list');
    if (nameCommands.length > 0) namesWork = true;
    const parts = splitEchoed(result.output, commands);
    const columnNames = nameCommands.length === 0
      ? names.map(() => null)
      : names.map((_, i) => parts[1 + names.length + 2 * i + 1].trim().split(/\s+/).filter((word) => word !== ''));
    return { listText: parts[0], matrixTexts: parts.slice(1, 1 + names.length), columnNames };
  }

  /**
   * The stored results of kind 'r', 'e' or 's' as { scalars, macros,
   * matrices }. Listing a result does not change it; each matrix is listed
   * in the same block of commands as the list itself, after it, so all
   * values come from one moment.
   */
  async function getResults(kind) {
    if (!Object.prototype.hasOwnProperty.call(LIST_COMMANDS, kind)) {
      throw withCode(new TypeError("getResults requires kind 'r', 'e' or 's'"), codes.INVALID_ARGUMENT);
    }
    const listCommand = LIST_COMMANDS[kind];
    let listed = parseResultList(await runChecked(run, listCommand, listCommand), kind);
    // The matrices' names are known only after a first listing; the second
    // block lists again, and if another caller changed the results in
    // between, the newer names are used.
    for (let attempt = 0; attempt < 3; attempt += 1) {
      const names = Object.keys(listed.matrices);
      if (names.length === 0) return { scalars: listed.scalars, macros: listed.macros, matrices: {} };
      const { listText, matrixTexts, columnNames } = await listWithMatrices(kind, listCommand, names);
      const again = parseResultList(listText, kind);
      const sameMatrices = JSON.stringify(again.matrices) === JSON.stringify(listed.matrices);
      listed = again;
      if (!sameMatrices) continue;
      const matrices = {};
      names.forEach((name, i) => {
        const matrix = parseMatrixList(matrixTexts[i], { columnNames: columnNames[i] });
        const size = listed.matrices[name];
        if (matrix.rows.length !== size.rows || matrix.columns.length !== size.columns) {
          throw parseError(`${kind}(${name}) is listed as ${size.rows} x ${size.columns}`, matrixTexts[i]);
        }
        setOwn(matrices, name, matrix);
      });
      return { scalars: listed.scalars, macros: listed.macros, matrices };
    }
    throw withCode(new Error(`the stored ${kind}() results kept changing while they were read`), codes.PARSE_ERROR);
  }

  return { getResults };
}

module.exports = { createResultReaders, parseResultList, parseMatrixList, splitEchoed, setOwn, MATRIX_FORMAT };
