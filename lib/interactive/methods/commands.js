'use strict';

// What the engine says about its commands: the names its `help` lists,
// the prefixes it names, a command's help page, and the dataset's variable
// names. Nothing here keeps a list of commands of its own.
const NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;
const LISTED = /^ {2}([a-z_][a-z0-9_]*)(?: {2,}(\S.*))?$/;

/**
 * Reads the text of `help` into { commands: [{ name, description, area }],
 * prefixes }. Two layouts are read: a heading per area in column 1 with
 * one "  name  description" line per command under it, and the older one
 * with only names, several to an indented line. Either ends with a line
 * naming the prefixes ("... the prefixes quietly, capture and noisily.").
 */
function readHelpListing(text) {
  const lines = String(text).replace(/\r\n/g, '\n').split('\n');
  const commands = [];
  let prefixes = [];
  let area = null;
  const hasAreas = lines.slice(1).some((line) => /^\S/.test(line) && !/prefix/i.test(line));
  for (const [index, line] of lines.entries()) {
    if (index === 0 || line.trim() === '') continue;
    if (/prefix/i.test(line) && /^\S/.test(line)) {
      const after = line.slice(line.search(/prefix(es)?\b/i)).replace(/^prefix(es)?:?/i, '');
      prefixes = after.split(/[\s,.;:/]+/).filter((word) => NAME.test(word) && !['and', 'or'].includes(word));
      continue;
    }
    if (/^\S/.test(line)) {
      area = line.trim().replace(/:$/, '');
      continue;
    }
    if (hasAreas) {
      const match = LISTED.exec(line);
      if (match) commands.push({ name: match[1], description: (match[2] || '').trim(), area });
    } else {
      for (const word of line.trim().split(/\s+/)) {
        if (NAME.test(word)) commands.push({ name: word, description: '', area: null });
      }
    }
  }
  return { commands, prefixes };
}

// The engine's listing, read once, while no command runs ({ commands: [],
// prefixes: [] } when it has no `help`).
function helpListing() {
  if (this.listing === null) {
    if (this.current !== null) return { commands: [], prefixes: [] };
    const result = this.tarnwell.executeSync('help');
    this.listing = result.returnCode === 0 ? readHelpListing(result.output) : { commands: [], prefixes: [] };
  }
  return this.listing;
}

function commandNames() {
  const { commands, prefixes } = this.helpListing();
  return [...new Set([...commands.map((command) => command.name), ...prefixes])];
}

// The engine's help page on `name`, or null when it has none.
function helpPage(name) {
  if (!NAME.test(name) || this.current !== null) return null;
  const result = this.tarnwell.executeSync(`help ${name}`);
  return result.returnCode === 0 ? result.output : null;
}

// Full names, from ds (describe and summarize shorten long ones); asked for
// again after each block.
function variableNames() {
  if (this.variables === null) {
    if (this.current !== null) return [];
    const result = this.withResultsHeld(() => this.tarnwell.executeSync('ds'));
    this.variables = result.returnCode === 0 ? result.output.split(/\s+/).filter((name) => NAME.test(name)) : [];
  }
  return this.variables;
}

module.exports = { readHelpListing, helpListing, commandNames, helpPage, variableNames };
