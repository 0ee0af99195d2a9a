'use strict';

// Follows a block (a command file, a typed line, a cell) through the
// engine's echo, so that a failing command can be named by its line and an
// open log records the commands. The block runs with echo on; each echoed
// ". command" line is matched, in order, against the block's lines. Unless
// the echo is wanted (--echo) it is taken out again: the engine prints
// ". command" for the first command and "\n. command" for each later one,
// and nothing else differs from a run without echo.
const COMMAND_OUTPUT_CHARS = 64 * 1024;

// The engine echoes the lines of a block after its first as "  2.     line".
const BLOCK_LINE_ECHO = /^ *\d+\. (.*)$/;

function mayBeEcho(start) {
  return start === '.' || start.startsWith('. ') || /^ *\d*\.?$/.test(start) || BLOCK_LINE_ECHO.test(start);
}

class SourceLines {
  // `lines`: the file's lines; `keepEcho`: pass the echo through (--echo).
  constructor(lines, { keepEcho = false } = {}) {
    this.lines = lines.map((line) => line.trim());
    this.keepEcho = keepEcho;
    this.cursor = 0;
    // 1-based line of the last command echoed, 0 before the first.
    this.line = 0;
    this.partial = '';
    // Part of the current line has been printed already: the rest follows.
    this.lineOpen = false;
    this.heldBlank = false;
    this.echoed = false;
    // What the last command echoed has printed so far (its end only), where
    // the engine's message for a failure is.
    this.commandOutput = '';
  }

  // The text to print for one chunk of engine output. A line is held back
  // only while it may still turn out to be an echo (it is empty so far, or
  // begins with ". "); any other line streams as it comes.
  push(text) {
    if (this.keepEcho) {
      this.track(text);
      return text;
    }
    let out = '';
    let rest = text;
    while (rest.length > 0) {
      const newline = rest.indexOf('\n');
      if (this.lineOpen) {
        const piece = newline < 0 ? rest : rest.slice(0, newline + 1);
        out += piece;
        this.note(piece);
        if (newline >= 0) this.lineOpen = false;
        rest = rest.slice(piece.length);
      } else if (newline < 0) {
        this.partial += rest;
        rest = '';
        if (!mayBeEcho(this.partial)) {
          out += (this.heldBlank ? '\n' : '') + this.partial;
          this.note(this.partial);
          this.heldBlank = false;
          this.partial = '';
          this.lineOpen = true;
        }
      } else {
        const line = this.partial + rest.slice(0, newline);
        this.partial = '';
        rest = rest.slice(newline + 1);
        out += this.filterLine(line);
      }
    }
    return out;
  }

  // What is still held back once the block has ended.
  end() {
    if (this.keepEcho) return '';
    let out = this.heldBlank ? '\n' : '';
    this.heldBlank = false;
    out += this.partial;
    this.note(this.partial);
    this.partial = '';
    return out;
  }

  note(text) {
    this.commandOutput = (this.commandOutput + text).slice(-COMMAND_OUTPUT_CHARS);
  }

  track(text) {
    const lines = (this.partial + text).split('\n');
    this.partial = lines.pop();
    for (const line of lines) {
      if (!this.matchEcho(line)) this.note(`${line}\n`);
    }
  }

  // Whether `line` echoes the next command of the file; moves the cursor
  // past it when it does.
  matchEcho(line) {
    const inBlock = line.startsWith('. ') ? null : BLOCK_LINE_ECHO.exec(line);
    if (inBlock === null && !line.startsWith('. ')) return false;
    const command = inBlock === null ? line.slice(2).trim() : inBlock[1].trim();
    for (let i = this.cursor; i < this.lines.length; i += 1) {
      if (this.lines[i] === command) {
        this.cursor = i + 1;
        // The engine echoes a whole block before it runs any of it, so a
        // failure inside the block is named by the block's first line.
        if (inBlock !== null) return true;
        this.line = i + 1;
        this.commandOutput = '';
        return true;
      }
    }
    return false;
  }

  filterLine(line) {
    if (this.matchEcho(line)) {
      // The blank line in front of a later command's echo is the echo's own.
      const out = this.heldBlank && !this.echoed ? '\n' : '';
      this.heldBlank = false;
      this.echoed = true;
      return out;
    }
    let out = this.heldBlank ? '\n' : '';
    this.heldBlank = false;
    if (line === '') this.heldBlank = true;
    else out += `${line}\n`;
    this.note(`${line}\n`);
    return out;
  }
}

module.exports = { SourceLines };
