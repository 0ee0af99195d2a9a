'use strict';

// Streams a command's output to the terminal while the engine prints it,
// then reports how the command ended.
//
//   node examples/stream-output.js
const tarnwell = require('tarnwell');

const COMMANDS = [
  'use households',
  'summarize income size',
  'sleep 300',
  'list hhid region income in 1/5',
].join('\n');

async function main() {
  tarnwell.initSession(tarnwell.referenceEnginePath, false);
  try {
    // A `for await` loop is enough to print; stepping by hand also gives the
    // completion event, which is the iterator's return value.
    const output = tarnwell.stream(COMMANDS, { echo: true });
    let step = await output.next();
    while (!step.done) {
      process.stdout.write(step.value);
      step = await output.next();
    }
    const done = step.value;
    console.log(`\nreturn code ${done.returnCode}${done.error ? ` (${done.error})` : ''}`);
  } finally {
    tarnwell.shutdown();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
