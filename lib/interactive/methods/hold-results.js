'use strict';

// The queries the core makes (ds, describe, summarize, help) replace the
// r() results of the user's last command. Where the engine can hold r()
// aside (`_return hold`), they are held around the queries, so a completion
// or an inspection never changes what `display r(mean)` prints next.
const HOLD_NAME = '__tarnwell_interactive_hold';

function withResultsHeld(query) {
  // Held once: a second hold inside the first would find r() empty.
  if (this.holding) return query();
  if (this.holdWorks !== false) {
    const held = this.tarnwell.executeSync(`_return hold ${HOLD_NAME}`).returnCode === 0;
    if (this.holdWorks === null) this.holdWorks = held;
    if (held) {
      this.holding = true;
      try {
        return query();
      } finally {
        this.holding = false;
        this.tarnwell.executeSync(`_return restore ${HOLD_NAME}`);
      }
    }
  }
  return query();
}

module.exports = { withResultsHeld };
