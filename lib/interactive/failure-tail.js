'use strict';

// Holds back the end of a command's output while it may still become the
// command's failure ("message" lines, then "r(N);"), so that a front end
// that shows the failure on its own can leave it out of the stream. The
// engine prints a failure in one go just before the command ends; text
// that stays unfollowed for QUIET_MS is passed on, so that a command that
// prints and then works a while still shows its progress.

const QUIET_MS = 100;

class FailureTail {
  constructor(release, { quietMs = QUIET_MS } = {}) {
    this.release = release;
    this.quietMs = quietMs;
    this.pending = '';
    this.timer = null;
  }

  push(text) {
    this.pending += text;
    // A failure's message is a run of non-blank lines: nothing up to the
    // last blank line can belong to it.
    const cut = this.pending.lastIndexOf('\n\n');
    if (cut >= 0) this.flush(cut + 1);
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = this.pending === '' ? null : setTimeout(() => {
      this.timer = null;
      this.flush(this.pending.length);
    }, this.quietMs);
  }

  flush(length) {
    const text = this.pending.slice(0, length);
    this.pending = this.pending.slice(length);
    if (text !== '') this.release(text);
  }

  // The command has ended; `failure`, the failure's own lines ('' for
  // none), is dropped from the end of what is held.
  finish(failure = '') {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    for (const text of [failure, failure.replace(/\n$/, '')]) {
      if (text !== '' && this.pending.endsWith(text)) {
        this.pending = this.pending.slice(0, -text.length);
        break;
      }
    }
    this.flush(this.pending.length);
  }
}

module.exports = { FailureTail, QUIET_MS };
