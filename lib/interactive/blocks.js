'use strict';

// Blocks of the command language span lines: a line ending in "{" opens
// one and a line starting with "}" closes it ("} else {" does both). The
// engine runs a block only once it has all of it, so the command line
// sends the lines of an open block together, in one execute.

// The command part of a line: comment lines ("*", "//") have none, and a
// " //" comment outside quotes is cut off.
function commandText(line) {
  const text = line.trim();
  if (text.startsWith('*') || text.startsWith('//')) return '';
  let quoted = false;
  for (let i = 0; i + 1 < text.length; i += 1) {
    if (text[i] === '"') quoted = !quoted;
    if (!quoted && text[i] === '/' && text[i + 1] === '/' && (i === 0 || text[i - 1] === ' ' || text[i - 1] === '\t')) {
      return text.slice(0, i).trim();
    }
  }
  return text;
}

// How many blocks are open after `lines`, starting from `depth`.
function blockDepth(lines, depth = 0) {
  let open = depth;
  for (const line of lines) {
    const text = commandText(line);
    if (text.startsWith('}') && open > 0) open -= 1;
    if (text.endsWith('{')) open += 1;
  }
  return open;
}

// The number of leading lines that end with no block open: what can be run
// now without cutting a block in two.
function completeLines(lines) {
  let open = 0;
  let complete = 0;
  for (let i = 0; i < lines.length; i += 1) {
    open = blockDepth([lines[i]], open);
    if (open === 0) complete = i + 1;
  }
  return complete;
}

module.exports = { blockDepth, completeLines };
