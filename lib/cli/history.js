'use strict';

// The prompt's history file: one command a line, oldest first, private to
// the user (mode 0600), at ~/.tarnwell_history or where TARNWELL_HISTORY
// names (an empty TARNWELL_HISTORY keeps no file).
const fs = require('fs');
const os = require('os');
const path = require('path');

const HISTORY_SIZE = 1000;
const PRIVATE_MODE = 0o600;
// Never through a link: a link would lend the history's mode and lines to
// whatever file it points at.
const { O_WRONLY, O_RDONLY, O_APPEND, O_CREAT, O_TRUNC, O_NOFOLLOW } = fs.constants;

// Why `file` cannot hold the history, or null when it can (or does not
// exist yet): it must be a regular file of this user's, not a link.
function refusalOf(file) {
  let info;
  try {
    info = fs.lstatSync(file);
  } catch (error) {
    return error.code === 'ENOENT' ? null : error.message;
  }
  if (info.isSymbolicLink()) return 'is a symbolic link';
  if (!info.isFile()) return 'is not a regular file';
  if (typeof process.getuid === 'function' && info.uid !== process.getuid()) return 'belongs to another user';
  return null;
}

function historyPath(env = process.env) {
  if (env.TARNWELL_HISTORY !== undefined) return env.TARNWELL_HISTORY === '' ? null : env.TARNWELL_HISTORY;
  return path.join(os.homedir(), '.tarnwell_history');
}

class HistoryFile {
  // `warn(message)` is told once when the file cannot be read or written.
  constructor(file, { size = HISTORY_SIZE, warn = () => {} } = {}) {
    this.file = file;
    this.size = size;
    this.warn = warn;
    this.warned = false;
    const refusal = file === null ? null : refusalOf(file);
    if (refusal !== null) {
      this.warned = true;
      this.file = null;
      warn(`history file ${file} ${refusal}; the history is off`);
    }
  }

  failed(error) {
    if (this.warned) return;
    this.warned = true;
    this.warn(`history file ${this.file}: ${error.message}`);
  }

  // The stored commands, newest first (readline's order). A file that has
  // grown past twice the size is cut back to the newest `size` lines.
  load() {
    if (this.file === null) return [];
    let text;
    try {
      text = fs.readFileSync(this.file, 'utf8');
    } catch (error) {
      if (error.code !== 'ENOENT') this.failed(error);
      return [];
    }
    const lines = text.split('\n').filter((line) => line.trim() !== '');
    const kept = lines.slice(-this.size);
    try {
      // A file made by hand, or by an older release, may be readable by
      // others: commands can hold paths and data.
      const fd = fs.openSync(this.file, O_RDONLY | O_NOFOLLOW);
      try {
        if ((fs.fstatSync(fd).mode & 0o777) !== PRIVATE_MODE) fs.fchmodSync(fd, PRIVATE_MODE);
      } finally {
        fs.closeSync(fd);
      }
      if (lines.length > 2 * this.size) {
        const out = fs.openSync(this.file, O_WRONLY | O_TRUNC | O_NOFOLLOW);
        try {
          fs.writeSync(out, `${kept.join('\n')}\n`);
        } finally {
          fs.closeSync(out);
        }
      }
    } catch (error) {
      this.failed(error);
    }
    return kept.reverse();
  }

  // Appends one command as it is entered, so that a prompt that ends
  // abruptly keeps what was typed before.
  add(line) {
    if (this.file === null || line.trim() === '' || line.includes('\n')) return;
    try {
      const fd = fs.openSync(this.file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, PRIVATE_MODE);
      try {
        fs.writeSync(fd, `${line}\n`);
      } finally {
        fs.closeSync(fd);
      }
    } catch (error) {
      this.failed(error);
    }
  }
}

module.exports = { HistoryFile, historyPath, HISTORY_SIZE };
