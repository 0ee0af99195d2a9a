'use strict';

// Text and HTML forms of the dataset queries for the kernel's magics. Every
// cell that reaches HTML passes through escapeHtml: values come from the
// dataset, and a string variable can hold any markup.
const {
  formatTable, formatNumber, formatDatasetInfo, formatVariables, formatSummary, formatDataRows,
} = require('../interactive/tables');

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

function escapeHtml(value) {
  const text = value === null || value === undefined ? '' : String(value);
  return text.replace(/[&<>"']/g, (ch) => HTML_ESCAPES[ch]);
}

function htmlTable(headers, rows, { caption, numeric = [] } = {}) {
  const cell = (tag, value, column) =>
    `<${tag}${numeric[column] ? ' style="text-align:right"' : ''}>${escapeHtml(value)}</${tag}>`;
  const parts = ['<table class="tarnwell">'];
  if (caption) parts.push(`<caption>${escapeHtml(caption)}</caption>`);
  parts.push(`<thead><tr>${headers.map((h, i) => cell('th', h, i)).join('')}</tr></thead>`);
  parts.push('<tbody>');
  for (const row of rows) parts.push(`<tr>${headers.map((_, i) => cell('td', row[i], i)).join('')}</tr>`);
  parts.push('</tbody></table>');
  return parts.join('');
}

function bundle(text, html) {
  return { 'text/plain': text, 'text/html': html };
}

function browseBundle(data, note) {
  const text = formatDataRows(data) + (note ? `${note}\n` : '');
  if (data.columns.length === 0 || data.rows.length === 0) return bundle(text, `<p>${escapeHtml('(no rows)')}</p>`);
  const html = htmlTable(
    ['', ...data.columns],
    data.rows.map((row) => [row.rowNum, ...row.values]),
    { caption: note, numeric: [true] }
  );
  return bundle(text, html);
}

function describeBundle(info, variables) {
  const text = `${formatDatasetInfo(info)}\n${formatVariables(variables)}`;
  const infoRows = info === null
    ? []
    : [
      ['Observations', info.observations],
      ['Variables', info.variables],
      ['Source', info.source || '(not saved)'],
      ['Sorted by', info.sortedBy || '(not sorted)'],
    ];
  const html =
    htmlTable(['Dataset', ''], infoRows) +
    htmlTable(
      ['Variable', 'Type', 'Format', 'Value label', 'Label'],
      variables.map((v) => [v.name, v.type, v.format, v.valueLabel, v.label])
    );
  return bundle(text, html);
}

function summaryBundle(summary) {
  const rows = summary.map((s) =>
    s.obs === 0 ? [s.name, '0', '', '', '', ''] : [s.name, ...[s.obs, s.mean, s.stdDev, s.min, s.max].map(formatNumber)]
  );
  const html = htmlTable(['Variable', 'Obs', 'Mean', 'Std. dev.', 'Min', 'Max'], rows, {
    numeric: [false, true, true, true, true, true],
  });
  return bundle(formatSummary(summary), html);
}

function scalarText(value) {
  return value === null || value === undefined ? '.' : String(value);
}

// getResults' { scalars, macros, matrices }; matrices as { rows, columns,
// values } with values one array per row.
function resultsBundle(kind, results) {
  const texts = [];
  const htmls = [];
  const scalars = Object.entries((results && results.scalars) || {});
  const macros = Object.entries((results && results.macros) || {});
  const matrices = Object.entries((results && results.matrices) || {});
  if (scalars.length > 0) {
    const rows = scalars.map(([name, value]) => [`${kind}(${name})`, scalarText(value)]);
    texts.push('scalars:\n' + formatTable(['Name', 'Value'], rows, ['left', 'right']));
    htmls.push(htmlTable(['Name', 'Value'], rows, { caption: 'scalars', numeric: [false, true] }));
  }
  if (macros.length > 0) {
    const rows = macros.map(([name, value]) => [`${kind}(${name})`, value]);
    texts.push('macros:\n' + formatTable(['Name', 'Value'], rows));
    htmls.push(htmlTable(['Name', 'Value'], rows, { caption: 'macros' }));
  }
  for (const [name, matrix] of matrices) {
    const columns = (matrix && matrix.columns) || [];
    const rowNames = (matrix && matrix.rows) || [];
    const values = (matrix && matrix.values) || [];
    const rows = rowNames.map((rowName, r) => [rowName, ...columns.map((_, c) => scalarText((values[r] || [])[c]))]);
    const title = `${kind}(${name})`;
    texts.push(`${title}:\n` + formatTable(['', ...columns], rows, ['left', ...columns.map(() => 'right')]));
    htmls.push(htmlTable(['', ...columns], rows, { caption: title, numeric: [false, ...columns.map(() => true)] }));
  }
  if (texts.length === 0) return bundle(`(no ${kind}() results)\n`, `<p>${escapeHtml(`(no ${kind}() results)`)}</p>`);
  return bundle(texts.join('\n'), htmls.join(''));
}

module.exports = { escapeHtml, htmlTable, browseBundle, describeBundle, summaryBundle, resultsBundle };
