'use strict';

// Reads the whole dataset through the capture channel and turns it into
// rows of JavaScript objects. The reference engine's `capturecsv TOKEN`
// command writes the dataset as CSV through the write hook whose address the
// token carries: a header row of names, RFC 4180 quoting, and an empty field
// for a missing numeric value.
//
//   node examples/capture-rows.js
const tarnwell = require('tarnwell');

// RFC 4180 records: fields split at commas, records at CRLF or LF; a quoted
// field may hold commas, line breaks and doubled quotes.
function parseCsv(text) {
  const records = [];
  let record = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (quoted) {
      if (c !== '"') field += c;
      else if (text[i + 1] === '"') field += text[++i];
      else quoted = false;
    } else if (c === '"') {
      quoted = true;
    } else if (c === ',') {
      record.push(field);
      field = '';
    } else if (c === '\n' || c === '\r') {
      if (c === '\r' && text[i + 1] === '\n') i += 1;
      record.push(field);
      records.push(record);
      record = [];
      field = '';
    } else {
      field += c;
    }
  }
  if (field !== '' || record.length > 0) records.push([...record, field]);
  return records;
}

async function captureDataset() {
  const token = tarnwell.beginDatasetCapture();
  let result;
  try {
    result = await tarnwell.run(`capturecsv ${token}`);
  } catch (error) {
    tarnwell.cancelDatasetCapture(token);
    throw error;
  }
  if (result.returnCode !== 0) {
    tarnwell.cancelDatasetCapture(token);
    throw new Error(`${result.error}: ${result.output.trim()}`);
  }
  return tarnwell.finishDatasetCapture(token).toString('utf8');
}

// String variables stay text; every other column becomes a number, or null
// where the value is missing.
function toObjects(csv) {
  const [header, ...records] = parseCsv(csv);
  const numeric = new Set(
    tarnwell.getVarMetadata().filter((variable) => !variable.type.startsWith('str')).map((variable) => variable.name)
  );
  return records.map((record) =>
    Object.fromEntries(header.map((name, i) => {
      const text = record[i] === undefined ? '' : record[i];
      if (!numeric.has(name)) return [name, text];
      return [name, text === '' ? null : Number(text)];
    }))
  );
}

async function main() {
  tarnwell.initSession(tarnwell.referenceEnginePath, false);
  try {
    await tarnwell.run('use households');
    const rows = toObjects(await captureDataset());
    console.log(`${rows.length} rows`);
    for (const row of rows.slice(0, 3)) console.log(JSON.stringify(row));
    const incomes = rows.map((row) => row.income).filter((income) => income !== null);
    const mean = incomes.reduce((sum, income) => sum + income, 0) / incomes.length;
    console.log(`mean income ${mean.toFixed(2)} over ${incomes.length} households with a value`);
  } finally {
    tarnwell.shutdown();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
