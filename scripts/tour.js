#!/usr/bin/env node
'use strict';

// `npm start`: a short tour of the module against the bundled reference
// engine. Loads the sample dataset, streams a command that prints over a
// few seconds, shows the four dataset queries, captures the dataset
// through the write hook, and saves it to a dataset file and loads it back.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { ROOT, resolveReferenceEnginePath } = require('../lib/binary');
const {
  formatDatasetInfo,
  formatVariables,
  formatSummary,
  formatDataRows,
} = require('../lib/interactive/tables');

const STEPS = 5;
const STEP_MS = 500;

function heading(text) {
  process.stdout.write(`\n== ${text}\n\n`);
}

function indent(text) {
  return text.replace(/^(?=.)/gm, '    ');
}

function runStreaming(tarnwell, code) {
  const started = Date.now();
  return new Promise((resolve) => {
    tarnwell.execute(code, false, (event) => {
      if (event.type === 'output') {
        const seconds = ((Date.now() - started) / 1000).toFixed(1);
        process.stdout.write(`  [+${seconds}s] chunk of ${event.data.length} bytes:\n${indent(event.data)}`);
      } else if (event.type === 'done') {
        resolve(event);
      }
    });
  });
}

function captureDataset(tarnwell) {
  const token = tarnwell.beginDatasetCapture();
  let result;
  try {
    result = tarnwell.executeSync(`capturecsv ${token}`);
  } catch (error) {
    tarnwell.cancelDatasetCapture(token);
    throw error;
  }
  if (result.returnCode !== 0) {
    tarnwell.cancelDatasetCapture(token);
    throw new Error(`capturecsv failed: ${result.error}\n${result.output}`);
  }
  return { token, bytes: tarnwell.finishDatasetCapture(token) };
}

// Saves the dataset into a private folder and loads it back; the folder
// goes away afterwards.
function saveAndReload(tarnwell) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-tour-'));
  try {
    const file = path.join(folder, 'households2.dta');
    // The path goes into command text inside quotes, which it may not hold.
    if (/["\r\n]/.test(file)) throw new Error(`cannot name ${file} in a command`);
    for (const code of [
      'generate double perhead = income / size',
      `save "${file}"`,
      `use "${file}", clear`,
      'describe perhead',
    ]) {
      const result = tarnwell.executeSync(code, true);
      process.stdout.write(indent(result.output));
      if (result.returnCode !== 0) throw new Error(`${code} failed: ${result.output}`);
    }
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

async function tour() {
  const library = resolveReferenceEnginePath();
  if (!fs.existsSync(library)) {
    throw new Error(`the reference engine is not built (${library}); run \`npm install\` in ${ROOT}`);
  }
  const tarnwell = require('..');

  heading(`Starting the reference engine (${library})`);
  tarnwell.initSession(library, false);
  console.log(`  isInitialized() = ${tarnwell.isInitialized()}`);

  try {
    heading('executeSync("use households")');
    const loaded = tarnwell.executeSync('use households');
    console.log(`  returnCode ${loaded.returnCode}`);
    if (loaded.returnCode !== 0) throw new Error(`use households failed: ${loaded.output}`);

    heading(`execute(): ${STEPS} steps, ${STEP_MS} ms apart, output streamed as it is printed`);
    const steps = [];
    for (let i = 1; i <= STEPS; i++) {
      steps.push(`display "step ${i} of ${STEPS}: " %9.2f 100 * ${i} / ${STEPS} "%"`);
      if (i < STEPS) steps.push(`sleep ${STEP_MS}`);
    }
    steps.push('count if income > 3000');
    const done = await runStreaming(tarnwell, steps.join('\n'));
    console.log(`  done: returnCode ${done.returnCode}, ${done.output.length} bytes in all`);

    heading('getDatasetInfo()');
    process.stdout.write(indent(formatDatasetInfo(tarnwell.getDatasetInfo())));
    heading('getVarMetadata()');
    process.stdout.write(indent(formatVariables(tarnwell.getVarMetadata())));
    heading('getSummary()');
    process.stdout.write(indent(formatSummary(tarnwell.getSummary())));
    heading('getDataRows("hhid region income town", 1, 5)');
    process.stdout.write(indent(formatDataRows(tarnwell.getDataRows('hhid region income town', 1, 5))));

    heading('Dataset capture: beginDatasetCapture, capturecsv TOKEN, finishDatasetCapture');
    const { token, bytes } = captureDataset(tarnwell);
    const text = bytes.toString('utf8');
    const lines = text.split('\n').filter((line) => line !== '');
    console.log(`  token    ${token}`);
    console.log(`  bytes    ${bytes.length}`);
    console.log(`  rows     ${lines.length - 1} (plus the header)`);
    console.log(`  columns  ${lines[0].split(',').length}: ${lines[0]}`);
    console.log('  first lines:');
    process.stdout.write(indent(lines.slice(0, 4).join('\n') + '\n'));

    heading('Dataset files: save, then use');
    saveAndReload(tarnwell);
  } finally {
    tarnwell.shutdown();
  }
  heading('Done');
  console.log('  More with the command line: npx tarnwell -e "use households" --info');
  console.log('  or an interactive prompt: npx tarnwell');
}

tour().catch((error) => {
  process.stderr.write(`tour: ${error.message}\n`);
  process.exitCode = 1;
});
