'use strict';

// Graphs the engine drew, read back through its own `graph export` into a
// private temporary folder that is removed whatever happens, and turned
// into PNG by @resvg/resvg-js where that optional package is installed.
// Also the check a front end makes around a block of commands: the
// engine's graph counter before and after tells whether the block drew,
// whatever command did it (a loop, a user-written command).
const fs = require('fs');
const os = require('os');
const path = require('path');
const { engineError, withCode } = require('./errors');
// Every code of the package, the optional packages' DEPENDENCY_MISSING among them.
const { codes } = require('./fault');

const NAME = /^[A-Za-z_][A-Za-z0-9_]{0,31}$/;
const MIN_WIDTH = 16;
const MAX_WIDTH = 20000;
// The engine expands macros ($name, `name') in a command line, and a double
// quote would end the file name, so a temporary folder is used only when
// its path holds none of these.
const UNSAFE_PATH = /["`$'\n\r\\]/;

const RESVG_MISSING =
  'PNG output needs the @resvg/resvg-js package, an optional dependency of tarnwell ' +
  '(npm leaves it out with --omit=optional, or when no prebuilt binary fits this machine). ' +
  `Install it with \`npm install @resvg/resvg-js\` in ${path.join(__dirname, '..')}, or ask for format 'svg'.`;

let resvg;
// The renderer, or null when the package is not installed.
function loadResvg() {
  if (resvg === undefined) {
    try {
      resvg = require('@resvg/resvg-js');
    } catch (error) {
      if (!error || error.code !== 'MODULE_NOT_FOUND') throw error;
      resvg = null;
    }
  }
  return resvg;
}

function requireResvg() {
  const renderer = loadResvg();
  if (renderer === null) throw withCode(new Error(RESVG_MISSING), codes.DEPENDENCY_MISSING);
  return renderer;
}

function svgToPng(svg, width) {
  const renderer = requireResvg();
  const options = { background: '#ffffff', font: { loadSystemFonts: true } };
  if (width !== undefined) options.fitTo = { mode: 'width', value: width };
  return Buffer.from(new renderer.Resvg(svg, options).render().asPng());
}

function invalid(message) {
  return withCode(new TypeError(message), codes.INVALID_ARGUMENT);
}

// getGraph(), getGraph(name), getGraph(options), getGraph(name, options).
function readArguments(name, options) {
  if (name !== null && typeof name === 'object' && options === undefined) {
    options = name;
    name = undefined;
  }
  if (name !== undefined && name !== null && (typeof name !== 'string' || !NAME.test(name))) {
    throw invalid('getGraph requires a graph name made of letters, digits and _ (at most 32)');
  }
  if (options !== undefined && (options === null || typeof options !== 'object')) {
    throw invalid('getGraph options must be an object');
  }
  const { format = 'svg', width } = options || {};
  if (format !== 'svg' && format !== 'png') throw invalid("getGraph format must be 'svg' or 'png'");
  if (width !== undefined && (!Number.isInteger(width) || width < MIN_WIDTH || width > MAX_WIDTH)) {
    throw invalid(`getGraph width must be a whole number of pixels from ${MIN_WIDTH} to ${MAX_WIDTH}`);
  }
  return { name: name || undefined, format, width };
}

function privateFolder() {
  const base = os.tmpdir();
  const folder = fs.mkdtempSync(path.join(UNSAFE_PATH.test(base) ? '/tmp' : base, 'tarnwell-graph-'));
  if (UNSAFE_PATH.test(folder)) {
    fs.rmSync(folder, { recursive: true, force: true });
    throw withCode(new Error(`no temporary folder without quotes, $ or backslashes for the graph (${folder})`),
      codes.INVALID_ARGUMENT);
  }
  return folder;
}

function exportCommand(file, { name, width }) {
  return `graph export "${file}", replace${name ? ` name(${name})` : ''}${width ? ` width(${width})` : ''}`;
}

// Exports through `runCommand` (which returns { returnCode, output } or a
// promise of it) and hands the SVG text to `finish`.
function withExportedSvg(runCommand, request, finish) {
  const folder = privateFolder();
  const file = path.join(folder, 'graph.svg');
  let result;
  try {
    result = runCommand(exportCommand(file, request));
  } catch (error) {
    fs.rmSync(folder, { recursive: true, force: true });
    throw error;
  }
  const read = (outcome) => {
    if (outcome.returnCode !== 0) throw engineError(outcome, 'graph export');
    const svg = fs.readFileSync(file, 'utf8');
    return finish(svg);
  };
  if (result && typeof result.then === 'function') {
    return result.then(read).finally(() => fs.rmSync(folder, { recursive: true, force: true }));
  }
  try {
    return read(result);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

function shape(svg, { format, width }) {
  return format === 'png' ? svgToPng(svg, width) : svg;
}

/**
 * The graphs in memory from `graph dir`: { changes, current, graphs:
 * [{ name, serial, command }] }, or null when the engine has no graphs
 * command. `serial` is the counter's value when the graph was last drawn
 * or shown.
 */
function parseGraphDir(text) {
  const lines = String(text).replace(/\r\n/g, '\n').split('\n');
  let changes = null;
  let current = null;
  const graphs = [];
  for (const line of lines) {
    const total = /^graph changes: (\d+)\s*$/.exec(line);
    if (total) {
      changes = Number(total[1]);
      continue;
    }
    const entry = /^([* ]) (\S+)\s+(\d+)  (.*)$/.exec(line);
    if (!entry) continue;
    graphs.push({ name: entry[2], serial: Number(entry[3]), command: entry[4] });
    if (entry[1] === '*') current = entry[2];
  }
  return changes === null ? null : { changes, current, graphs };
}

function createGraphReaders({ run }) {
  /**
   * The current graph, or the one named, as SVG text or a PNG Buffer.
   * `width` (pixels) sets the drawing's width; its height keeps the
   * graph's proportions.
   */
  async function getGraph(name, options) {
    const request = readArguments(name, options);
    if (request.format === 'png') requireResvg();
    return withExportedSvg((code) => run(code), request, (svg) => shape(svg, request));
  }
  return { getGraph };
}

// The same read made synchronously, for a front end between two blocks.
function readGraphSync(executeSync, name, options) {
  const request = readArguments(name, options);
  return withExportedSvg((code) => executeSync(code, false), request, (svg) => shape(svg, request));
}

function graphState(executeSync) {
  const result = executeSync('graph dir', false);
  return result.returnCode === 0 ? parseGraphDir(result.output) : null;
}

// The Jupyter bundle of one graph: SVG, PNG when resvg is installed, and a
// line of text naming it.
function graphBundle(executeSync, name) {
  const svg = readGraphSync(executeSync, name, { format: 'svg' });
  const shown = name || (graphState(executeSync) || {}).current || 'Graph';
  const data = { 'text/plain': `<graph ${shown}>`, 'image/svg+xml': svg };
  if (loadResvg() !== null) data['image/png'] = svgToPng(svg).toString('base64');
  return data;
}

/**
 * Call before a block runs; the returned function, called after it, gives
 * the bundles of the graphs the block drew or showed again, oldest first,
 * and none when it drew nothing. An engine without graphs gives none.
 */
function watchGraphs(executeSync) {
  let before;
  try {
    before = graphState(executeSync);
  } catch (error) {
    before = null;
  }
  return function drawnSince() {
    if (before === null) return [];
    const after = graphState(executeSync);
    if (after === null || after.changes === before.changes) return [];
    return after.graphs
      .filter((graph) => graph.serial > before.changes || after.changes < before.changes)
      .sort((a, b) => a.serial - b.serial)
      .map((graph) => graphBundle(executeSync, graph.name));
  };
}

module.exports = { createGraphReaders, readGraphSync, graphBundle, watchGraphs, parseGraphDir, svgToPng, loadResvg };
