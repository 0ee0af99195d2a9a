// ES module use: the default import is the whole module, named imports are
// its members, and the promise layer is typed end to end.
import tarnwell, { run, stream, initSession, referenceEnginePath } from 'tarnwell';
import type { CommandResult, DoneEvent, QueryError, ResultMatrix, RunOptions, StreamOptions } from 'tarnwell';

initSession(referenceEnginePath);

const options: RunOptions = {
  echo: true,
  onOutput: (data) => process.stdout.write(data),
  signal: AbortSignal.timeout(1000),
};
const result: CommandResult = await run('summarize', options);
console.log(result.returnCode, result.output, result.error);

try {
  await tarnwell.run('sleep 10000', { signal: AbortSignal.timeout(10) });
} catch (error) {
  if (error instanceof DOMException && error.name === 'AbortError') console.log(error.cause);
}

const streamOptions: StreamOptions = { echo: 1 };
for await (const chunk of stream('list in 1/5', streamOptions)) {
  const text: string = chunk;
  process.stdout.write(text);
}

const iterator = tarnwell.stream('display 1');
let step = await iterator.next();
while (!step.done) {
  const text: string = step.value;
  process.stdout.write(text);
  step = await iterator.next();
}
const done: DoneEvent = step.value;
console.log(done.type, done.returnCode);

try {
  tarnwell.getSummary();
} catch (error) {
  if (error instanceof RangeError) throw error;
  const code: number = (error as QueryError).returnCode;
  console.log(code);
}

const results = await tarnwell.getResults('e');
const r2: number | null | undefined = results.scalars.r2;
const depvar: string | undefined = results.macros.depvar;
const b: ResultMatrix | undefined = results.matrices.b;
if (b !== undefined) console.log(b.rows, b.columns.join(' '), b.values.map((row) => row.map((cell) => cell ?? NaN)));
console.log(r2, depvar);
for (const column of await tarnwell.getData({ vars: ['income', 'town'], first: 1, last: 10, labels: true })) {
  if (column.type === 'string') console.log(column.values.join('|'));
  else console.log(column.values.length, column.extendedMissing ?? {}, column.storage);
}
const put = await tarnwell.putData({ x: [0.1, null], s: ['a', null] }, { replace: true });
await tarnwell.putData([{ x: 1, s: 'a' }, { x: undefined }]);
console.log(put.variables + put.observations);
const svgText: string = await tarnwell.getGraph();
const namedSvg: string = await tarnwell.getGraph('fits', { width: 800 });
const pngBytes: Buffer = await tarnwell.getGraph({ format: 'png' });
const namedPng: Buffer = await tarnwell.getGraph('fits', { format: 'png', width: 400 });
console.log(svgText.length + namedSvg.length + pngBytes.length + namedPng.length);
