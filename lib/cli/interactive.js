'use strict';

// The interactive prompt: one command line at a time, with line editing and
// history. Ctrl-C breaks the running command; on an idle prompt it clears
// the line, or prints a hint, and a second Ctrl-C leaves.
const readline = require('readline');
const { HistoryFile, historyPath, HISTORY_SIZE } = require('./history');
const { blockDepth } = require('../interactive/blocks');

const PROMPT = '. ';
const EXIT_HINT = '(To exit, press Ctrl-C again, Ctrl-D or type exit)\n';
const EXIT_WORDS = new Set(['exit', 'quit']);
// The prompt's own words, answered without the engine.
const PROMPT_WORDS = ['help', 'exit', 'quit'];
const LINESIZE_DEFAULT = 80;
const LINESIZE_MIN = 40;
const LINESIZE_MAX = 255;

function promptHelp(historyFile) {
  return [
    'Prompt commands:',
    '  help          this list, then the commands of the engine when it has a help command',
    '  help TOPIC    the engine\'s own help on TOPIC',
    '  exit, quit    leave (also Ctrl-D, or Ctrl-C twice on an empty line)',
    'Keys:',
    '  Tab           complete a command name, a file name (after use, save, do, using) or a variable name',
    `  Up, Down      earlier commands${historyFile ? ` (kept in ${historyFile})` : ''}`,
    '  Ctrl-C        break the running command; a typed-ahead line is dropped',
    '',
  ].join('\n');
}

// Resolves with 0 once the user leaves. `onInterrupt` receives the handler
// that a SIGINT delivered to the process should reach too.
function runInteractive(runner, { tarnwell, input, output, banner = '', onInterrupt, env = process.env }) {
  const file = historyPath(env);
  const history = new HistoryFile(file, { warn: (message) => process.stderr.write(`tarnwell: ${message}\n`) });

  const core = runner.core;
  // Output as wide as the terminal (80 columns where it reports none),
  // within the engine's bounds; again when the terminal is resized.
  const fitWidth = () => {
    if (core.busy) return;
    const columns = Math.min(LINESIZE_MAX, Math.max(LINESIZE_MIN, output.columns || LINESIZE_DEFAULT));
    tarnwell.executeSync(`set linesize ${columns}`);
  };
  fitWidth();
  output.on('resize', fitWidth);
  const completer = (line) => {
    const [hits, word] = core.completeLine(line);
    const own = /^\s*\S*$/.test(line) ? PROMPT_WORDS.filter((name) => name.startsWith(word)).map((name) => `${name} `) : [];
    return [[...new Set([...hits, ...own])].sort(), word];
  };

  const rl = readline.createInterface({
    input,
    output,
    prompt: PROMPT,
    terminal: true,
    historySize: HISTORY_SIZE,
    removeHistoryDuplicates: true,
    completer: (line) => {
      try {
        return completer(line);
      } catch (error) {
        // The session went away under the prompt: nothing to offer.
        return [[], line];
      }
    },
  });
  rl.history = history.load();
  let lastSaved = rl.history.length > 0 ? rl.history[0] : null;
  const queue = [];
  let draining = false;
  let closed = false;
  let exitArmed = false;

  return new Promise((resolve) => {
    const finish = () => {
      output.write('\n');
      resolve(0);
    };

    // Lines typed while a command runs wait their turn here.
    const drain = async () => {
      if (draining) return;
      draining = true;
      while (queue.length > 0) {
        const line = queue.shift();
        const command = line.trim();
        if (command === '') continue;
        if (EXIT_WORDS.has(command)) {
          queue.length = 0;
          rl.close();
          break;
        }
        if (command === 'help') {
          runner.endLine();
          runner.writeText(promptHelp(file));
          const listing = core.busy ? null : tarnwell.executeSync('help');
          if (listing !== null && listing.returnCode === 0) runner.writeText(`\nEngine commands:\n${listing.output}`);
          runner.endLine();
          continue;
        }
        const result = await runner.run(line);
        runner.endLine();
        // A break also throws away whatever was typed ahead.
        if (result.broken) queue.length = 0;
      }
      draining = false;
      if (closed) finish();
      else rl.prompt();
    };

    // The lines of a block still open, numbered at the prompt as the
    // engine numbers them: "  2. ", "  3. " ...
    let block = [];

    const interrupt = () => {
      if (runner.requestBreak()) {
        queue.length = 0;
        return;
      }
      if (block.length > 0) {
        // Ctrl-C abandons a block being typed.
        block = [];
        rl.write(null, { ctrl: true, name: 'e' });
        rl.write(null, { ctrl: true, name: 'u' });
        rl.setPrompt(PROMPT);
        output.write('\n');
        rl.prompt();
        return;
      }
      if (rl.line.length > 0) {
        rl.write(null, { ctrl: true, name: 'e' });
        rl.write(null, { ctrl: true, name: 'u' });
        return;
      }
      if (exitArmed) {
        rl.close();
        return;
      }
      exitArmed = true;
      output.write('\n' + EXIT_HINT);
      rl.prompt();
    };
    onInterrupt(interrupt);

    rl.on('SIGINT', interrupt);
    rl.on('line', (line) => {
      exitArmed = false;
      if (line.trim() !== '' && line !== lastSaved) {
        history.add(line);
        lastSaved = line;
      }
      block.push(line);
      if (blockDepth(block) > 0) {
        rl.setPrompt(`${String(block.length + 1).padStart(3)}. `);
        rl.prompt();
        return;
      }
      queue.push(block.join('\n'));
      block = [];
      rl.setPrompt(PROMPT);
      drain();
    });
    // Ctrl-D, "exit" or a second Ctrl-C: a command still running finishes
    // first.
    rl.on('close', () => {
      output.removeListener('resize', fitWidth);
      closed = true;
      if (!draining) finish();
    });

    if (banner !== '') output.write(banner.endsWith('\n') ? banner : banner + '\n');
    rl.prompt();
  });
}

module.exports = { runInteractive, promptHelp };
