'use strict';

// Interrupting the core's own command, and waiting for it to end.

// Breaks the running block (or removes it while it still waits); false when
// none runs.
function interrupt() {
  if (this.current === null) return false;
  this.current.controller.abort();
  return true;
}

// Resolves once no block runs, or after `limitMs`, with whether none does.
async function settled(limitMs) {
  const current = this.current;
  if (current === null) return true;
  let timer;
  const limit = new Promise((resolve) => {
    timer = setTimeout(resolve, limitMs);
  });
  let ended = false;
  await Promise.race([current.finished.then(() => (ended = true), () => (ended = true)), limit]);
  clearTimeout(timer);
  return ended;
}

module.exports = { interrupt, settled };
