// Each marked line below must fail to compile: tsc reports an unused
// expect-error directive as soon as the types accept one of them.
import tarnwell, { run, stream } from 'tarnwell';
import type { ExecuteEvent } from 'tarnwell';

// @ts-expect-error the library path is required
tarnwell.initSession();
// @ts-expect-error the library path is a string
tarnwell.initSession(42);
// @ts-expect-error without a callback the result is true (failures throw)
const notFalse: false = tarnwell.initSession('/lib/engine.so');
// @ts-expect-error the callback takes (success, message)
tarnwell.initSession('/lib/engine.so', true, 'stata', '/opt', (ok: string) => ok);
// @ts-expect-error code is required
tarnwell.execute();
// @ts-expect-error echo is a boolean or a number
tarnwell.execute('display 1', 'yes');
// @ts-expect-error executeSync takes a boolean echo only
tarnwell.executeSync('display 1', 1);
// @ts-expect-error execute returns a request handle, not text
const nothing: string = tarnwell.execute('display 1');
// @ts-expect-error the capture token is a string or a number
tarnwell.finishDatasetCapture({ token: 1 });
// @ts-expect-error the overview may be null
const observations: number = tarnwell.getDatasetInfo().observations;
// @ts-expect-error the row range is numeric
tarnwell.getDataRows('_all', '1', '5');
// @ts-expect-error not a member of the package
tarnwell.runSync('display 1');

tarnwell.execute('display 1', true, (event: ExecuteEvent) => {
  // @ts-expect-error "data" exists only on output events
  console.log(event.data);
  if (event.type === 'done') {
    // @ts-expect-error a completion event has no "data"
    console.log(event.data);
  }
  // @ts-expect-error there is no third kind of event
  if (event.type === 'error') console.log(event);
});

// @ts-expect-error onOutput receives the text
await run('display 1', { onOutput: (data: number) => data });
// @ts-expect-error the signal is an AbortSignal
await run('display 1', { signal: true });
// @ts-expect-error stream has no onOutput option
stream('display 1', { onOutput: () => undefined });
// @ts-expect-error run resolves with the result, not a string
const text: string = await run('display 1');
// @ts-expect-error stream yields strings
for await (const chunk of stream('display 1')) console.log(chunk.returnCode);

// @ts-expect-error there are r-, e- and s-class results only
await tarnwell.getResults('x');
const [column] = await tarnwell.getData();
if (column !== undefined && column.type === 'number') {
  // @ts-expect-error a numeric column holds null for a missing value
  const numbers: number[] = column.values;
  console.log(numbers);
}
// @ts-expect-error a column of booleans is not data
await tarnwell.putData({ flag: [true, false] });

console.log(notFalse, nothing, observations, text);

// The server layers take options objects, never positions.
// @ts-expect-error open takes { library }, not a path
await tarnwell.open('/opt/engine/libengine.so');
const session = await tarnwell.open();
// @ts-expect-error getDataRows of a session takes { vars, first, last }
await session.getDataRows('price', 1, 5);
// @ts-expect-error createPool takes { size }, not a count
tarnwell.createPool(2);
// @ts-expect-error a job needs its code
await tarnwell.submit('analyses', { want: { r: true } });
