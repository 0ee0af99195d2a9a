'use strict';

// getResults: the list layouts parsed from fixtures (the engine's own
// layouts, then harder ones), the order of its commands against a recorded
// runner, and its errors against the stand-in engine.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert');
const { parseResultList, parseMatrixList, createResultReaders } = require('../../lib/results');
const { enginePath } = require('./helpers');

const tarnwell = require('tarnwell');

const RETURN_LIST_SUMMARIZE = `
scalars:
                  r(N) =  118
              r(sum_w) =  118
               r(mean) =  2514.330508474576
                r(Var) =  645141.6969204322
                 r(sd) =  803.2071320339614
                r(min) =  812.25
                r(max) =  4980.5
                r(sum) =  296691
`;

const ERETURN_LIST_REGRESS = `
scalars:
                  e(N) =  118
               e(df_m) =  2
               e(df_r) =  115
                  e(F) =  6.659366372919745
                 e(r2) =  .1037937398143361
               e(rmse) =  769.2942278003346
                e(mss) =  7882153.613398751
                e(rss) =  68058564.99847376
               e(r2_a) =  .0882058360128064
                 e(ll) =  -950.1832262290651
               e(ll_0) =  -956.6564339735413
               e(rank) =  3

macros:
            e(cmdline) : "regress income size head_age"
              e(title) : "Linear regression"
                e(vce) : "ols"
             e(depvar) : "income"
                e(cmd) : "regress"
         e(properties) : "b V"
              e(model) : "ols"

matrices:
                  e(b) :  1 x 3
                  e(V) :  3 x 3

functions:
             e(sample)   
`;

// Missing and extreme scalars, quotes inside a macro, a macro wrapped onto
// a continuation line indented to the column of its text, a name that must
// not reach the prototype, and CRLF line ends. The wrap cuts the text at a
// character, as a fixed line width does.
const RETURN_LIST_HARD = [
  '',
  'scalars:',
  '                  r(N) =  0',
  '               r(mean) =  .',
  '                  r(x) =  .z',
  '                r(neg) =  -.5',
  '               r(tiny) =  1.00000000000e-300',
  '                r(big) =  8.98846567431158e+307',
  '          r(__proto__) =  7',
  '',
  'macros:',
  '              r(title) : "He said "hi, there" and left"',
  '              r(empty) : ""',
  '               r(long) : "alpha beta gamma delta epsilon zeta eta theta iota kap',
  '                          pa lambda mu "nu" xi"',
  '',
  'matrices:',
  '                  r(C) :  2 x 5',
  '',
].join('\r\n');

describe('stored-result lists', () => {
  const cases = [
    {
      name: 'return list after summarize',
      text: RETURN_LIST_SUMMARIZE,
      kind: 'r',
      expect: {
        scalars: { N: 118, sum_w: 118, mean: 2514.330508474576, Var: 645141.6969204322, sd: 803.2071320339614, min: 812.25, max: 4980.5, sum: 296691 },
        macros: {},
        matrices: {},
      },
    },
    {
      name: 'ereturn list after regress',
      text: ERETURN_LIST_REGRESS,
      kind: 'e',
      expect: {
        scalars: {
          N: 118, df_m: 2, df_r: 115, F: 6.659366372919745, r2: 0.1037937398143361, rmse: 769.2942278003346,
          mss: 7882153.613398751, rss: 68058564.99847376, r2_a: 0.0882058360128064, ll: -950.1832262290651,
          ll_0: -956.6564339735413, rank: 3,
        },
        macros: {
          cmdline: 'regress income size head_age', title: 'Linear regression', vce: 'ols', depvar: 'income',
          cmd: 'regress', properties: 'b V', model: 'ols',
        },
        matrices: { b: { rows: 1, columns: 3 }, V: { rows: 3, columns: 3 } },
      },
    },
    { name: 'an empty list', text: '', kind: 'r', expect: { scalars: {}, macros: {}, matrices: {} } },
    { name: 'sreturn list', text: '\nmacros:\n             s(varlist) : "x y"\n', kind: 's', expect: { scalars: {}, macros: { varlist: 'x y' }, matrices: {} } },
  ];
  for (const { name, text, kind, expect } of cases) {
    test(name, () => {
      assert.deepStrictEqual(JSON.parse(JSON.stringify(parseResultList(text, kind))), expect);
    });
  }

  test('missing and extreme scalars, quoted and wrapped macros', () => {
    const { scalars, macros, matrices } = parseResultList(RETURN_LIST_HARD, 'r');
    assert.deepStrictEqual(Object.keys(scalars), ['N', 'mean', 'x', 'neg', 'tiny', 'big', '__proto__']);
    assert.deepStrictEqual(
      Object.values(scalars), [0, null, null, -0.5, 1e-300, 8.98846567431158e307, 7]);
    assert.strictEqual(Object.getPrototypeOf(scalars), Object.prototype);
    assert.deepStrictEqual({ ...macros }, {
      title: 'He said "hi, there" and left',
      empty: '',
      long: 'alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu "nu" xi',
    });
    assert.deepStrictEqual(matrices, { C: { rows: 2, columns: 5 } });
  });

  test('a line out of the layout is a parse error, not a silent gap', () => {
    for (const text of [
      '\nscalars:\n                  r(N) =  12x\n',
      '\nscalars:\n                  e(N) =  12\n',
      '\nmacros:\n              r(title) : "no closing quote\n',
      'r(N) = 1\n',
    ]) {
      assert.throws(() => parseResultList(text, 'r'), { code: 'TARNWELL_PARSE_ERROR' }, text);
    }
  });
});

describe('matrix listings', () => {
  const cases = [
    {
      name: 'a row vector in the default layout',
      text: '\ne(b)[1,3]\n          size    head_age       _cons\ny1   143.01619   7.6175311   1654.9111\n',
      expect: { rows: ['y1'], columns: ['size', 'head_age', '_cons'], values: [[143.01619, 7.6175311, 1654.9111]] },
    },
    {
      name: 'a symmetric matrix fills its upper triangle',
      text: [
        '', 'symmetric e(V)[3,3]',
        '                size    head_age       _cons',
        '    size   1796.7127',
        'head_age  -16.553062   30.585225',
        '   _cons  -3970.2271  -1402.4791   93298.663', '',
      ].join('\n'),
      expect: {
        rows: ['size', 'head_age', '_cons'],
        columns: ['size', 'head_age', '_cons'],
        values: [
          [1796.7127, -16.553062, -3970.2271],
          [-16.553062, 30.585225, -1402.4791],
          [-3970.2271, -1402.4791, 93298.663],
        ],
      },
    },
    {
      name: 'a wide matrix in two blocks of columns, with missing and tiny cells',
      text: [
        '', 'r(C)[2,5]',
        '                     a                      b                      c',
        'r1     1.000000000000001                   -2.5                      .',
        'r2                1e-300                     .a      3.300000000000001',
        '',
        '                     d                      e',
        'r1                     4      5.000000000000001',
        'r2                    -6      7.123456789012345', '',
      ].join('\n'),
      expect: {
        rows: ['r1', 'r2'],
        columns: ['a', 'b', 'c', 'd', 'e'],
        values: [[1.000000000000001, -2.5, null, 4, 5.000000000000001], [1e-300, null, 3.300000000000001, -6, 7.123456789012345]],
      },
    },
    {
      name: 'a wide symmetric matrix: each later block starts at the row of its first column',
      text: [
        '', 'symmetric r(S)[4,4]',
        '                     a                      b                      c',
        'a     1.234567890123456',
        'b                     2                      3',
        'c                     4                      5                      6',
        'd                     7                      8                      9',
        '',
        '                     d',
        'd                    10', '',
      ].join('\n'),
      expect: {
        rows: ['a', 'b', 'c', 'd'],
        columns: ['a', 'b', 'c', 'd'],
        values: [[1.234567890123456, 2, 4, 7], [2, 3, 5, 8], [4, 5, 6, 9], [7, 8, 9, 10]],
      },
    },
    {
      name: 'equation names above the column names',
      text: [
        '', 'e(b)[1,3]',
        '                income:                income:                income:',
        '                  size               head_age                  _cons',
        'y1     143.0161934469462      7.617531226536452      1654.911104354071', '',
      ].join('\n'),
      expect: {
        rows: ['y1'],
        columns: ['income:size', 'income:head_age', 'income:_cons'],
        values: [[143.0161934469462, 7.617531226536452, 1654.911104354071]],
      },
    },
  ];
  for (const { name, text, expect } of cases) {
    test(name, () => assert.deepStrictEqual(parseMatrixList(text), expect));
  }

  test('a listing that lacks cells or rows is a parse error', () => {
    for (const text of [
      '\ne(b)[1,3]\n          size    head_age\ny1   1   2\n',
      '\nr(C)[2,2]\n   a   b\nr1   1   2\n',
      '\nr(C)[2,2]\n   a   b\nr1   1   2\nr2   3\n',
      '\nnot a title\n',
    ]) {
      assert.throws(() => parseMatrixList(text), { code: 'TARNWELL_PARSE_ERROR' }, text);
    }
  });
});

describe('getResults commands', () => {
  // A runner that answers from a table of outputs per command and records
  // what was run; a block run with echo gets each command echoed. A
  // command not in the table fails the block as an engine does.
  function recordingRunner(answers) {
    const blocks = [];
    const run = async (code, options = {}) => {
      blocks.push(code);
      const parts = [];
      for (const command of code.split('\n')) {
        const answer = answers[command];
        const text = typeof answer === 'function' ? answer() : answer;
        if (options.echo) parts.push(`. ${command}`);
        if (text === undefined) {
          parts.push('command local is unrecognized', 'r(199);');
          return { returnCode: 199, output: parts.join('\n'), error: '' };
        }
        parts.push(text);
      }
      return { returnCode: 0, output: parts.join('\n'), error: '' };
    };
    return { run, blocks };
  }

  const E_B = '\ne(b)[1,3]\n                  size               head_age                  _cons\ny1     143.0161934469462      7.617531226536452      1654.911104354071\n';
  const E_V = '\nsymmetric e(V)[3,3]\n                size    head_age       _cons\n    size   1796.7127\nhead_age  -16.553062   30.585225\n   _cons  -3970.2271  -1402.4791   93298.663\n';

  test('lists first, then lists again with every matrix in one block', async () => {
    const { run, blocks } = recordingRunner({
      'ereturn list': ERETURN_LIST_REGRESS,
      'matrix list e(b), format(%21.16g)': E_B,
      'matrix list e(V), format(%21.16g)': E_V,
    });
    const results = await createResultReaders({ run }).getResults('e');
    // The first full block asks for the column names as well; this engine
    // has no `: colnames`, so the names come from the listing.
    const listing = 'ereturn list\nmatrix list e(b), format(%21.16g)\nmatrix list e(V), format(%21.16g)';
    assert.deepStrictEqual(blocks, [
      'ereturn list',
      `${listing}\nlocal __tarnwell_colnames : colnames e(b)\ndisplay "\`__tarnwell_colnames'"\n` +
        `local __tarnwell_colnames : colnames e(V)\ndisplay "\`__tarnwell_colnames'"`,
      listing,
    ]);
    assert.strictEqual(results.scalars.r2, 0.1037937398143361);
    assert.strictEqual(results.macros.cmdline, 'regress income size head_age');
    assert.deepStrictEqual(results.matrices.b.values, [[143.0161934469462, 7.617531226536452, 1654.911104354071]]);
    assert.deepStrictEqual(results.matrices.V.rows, ['size', 'head_age', '_cons']);
  });

  test('column names come from the matrix itself, so a listing that runs long names together still reads', async () => {
    const names = ['a_regressor_with_a_long_name_1', 'a_regressor_with_a_long_name_2', '_cons'];
    let local = null;
    const { run } = recordingRunner({
      'ereturn list': '\nmatrices:\n                  e(b) :  1 x 3\n',
      'matrix list e(b), format(%21.16g)': `\ne(b)[1,3]\n    ${names[0]}${names[1]}  ${names[2]}\ny1   1   2   3\n`,
      'local __tarnwell_colnames : colnames e(b)': () => ((local = names.join(' ')), ''),
      'display "`__tarnwell_colnames\'"': () => local,
    });
    const results = await createResultReaders({ run }).getResults('e');
    assert.deepStrictEqual(results.matrices.b, { rows: ['y1'], columns: names, values: [[1, 2, 3]] });
  });

  test('results that change between the blocks are read again from the newer list', async () => {
    let listings = 0;
    const { run, blocks } = recordingRunner({
      'return list': () => (listings++ === 0
        ? '\nmatrices:\n                  r(A) :  1 x 1\n'
        : '\nmatrices:\n                  r(B) :  1 x 1\n'),
      'matrix list r(A), format(%21.16g)': '\nr(A)[1,1]\n    c1\nr1   1\n',
      'matrix list r(B), format(%21.16g)': '\nr(B)[1,1]\n    c1\nr1   2\n',
    });
    const results = await createResultReaders({ run }).getResults('r');
    assert.deepStrictEqual(Object.keys(results.matrices), ['B']);
    assert.deepStrictEqual(results.matrices.B.values, [[2]]);
    assert.strictEqual(blocks.length, 4);
  });

  test('a matrix whose listing disagrees with its listed size is a parse error', async () => {
    const { run } = recordingRunner({
      'return list': '\nmatrices:\n                  r(A) :  2 x 1\n',
      'matrix list r(A), format(%21.16g)': '\nr(A)[1,1]\n    c1\nr1   1\n',
    });
    await assert.rejects(createResultReaders({ run }).getResults('r'), { code: 'TARNWELL_PARSE_ERROR' });
  });
});

describe('getResults errors', () => {
  before(() => tarnwell.initSession(enginePath(), false));
  after(() => tarnwell.shutdown());

  test('an unknown kind is a TypeError before any command', async () => {
    for (const kind of ['x', 'R', undefined, 1, 'toString']) {
      await assert.rejects(tarnwell.getResults(kind), (error) =>
        error instanceof TypeError && error.code === 'TARNWELL_INVALID_ARGUMENT');
    }
  });

  test('a failing list command rejects with the engine message and return code', async () => {
    // The stand-in engine knows no "return" directive.
    await assert.rejects(tarnwell.getResults('r'), (error) =>
      error.code === 'TARNWELL_ENGINE_ERROR' && error.returnCode === 199 && error.message === 'unknown directive: return');
  });
});
