'use strict';

// Plain-text tables for the four dataset queries, shared by --info and the
// tour.

// Lays out `rows` (arrays of cell texts) under `headers`, each column as
// wide as its widest cell. `align` holds 'left' or 'right' per column.
function formatTable(headers, rows, align = []) {
  const widths = headers.map((header, column) =>
    rows.reduce((width, row) => Math.max(width, cellText(row[column]).length), header.length)
  );
  const line = (cells) =>
    widths
      .map((width, column) => {
        const text = cellText(cells[column]);
        return align[column] === 'right' ? text.padStart(width) : text.padEnd(width);
      })
      .join('  ')
      .replace(/\s+$/, '');
  const rule = widths.map((width) => '-'.repeat(width)).join('  ');
  return [line(headers), rule, ...rows.map(line)].join('\n') + '\n';
}

function cellText(value) {
  return value === null || value === undefined ? '' : String(value);
}

// Whole numbers as they are; others to seven significant digits without
// trailing zeros, the precision the engine's own summary table shows.
function formatNumber(value) {
  if (!Number.isFinite(value)) return String(value);
  if (Number.isInteger(value) && Math.abs(value) < 1e15) return String(value);
  const text = value.toPrecision(7);
  if (text.includes('e')) return text;
  return text.includes('.') ? text.replace(/\.?0+$/, '') : text;
}

function formatDatasetInfo(info) {
  if (info === null) return '(no dataset information)\n';
  const rows = [
    ['Observations', info.observations],
    ['Variables', info.variables],
    ['Source', info.source || '(not saved)'],
    ['Sorted by', info.sortedBy || '(not sorted)'],
  ];
  return formatTable(['Dataset', ''], rows);
}

function formatVariables(variables) {
  if (variables.length === 0) return '(no variables)\n';
  return formatTable(
    ['Variable', 'Type', 'Format', 'Value label', 'Label'],
    variables.map((v) => [v.name, v.type, v.format, v.valueLabel, v.label])
  );
}

function formatSummary(summary) {
  if (summary.length === 0) return '(no summary statistics)\n';
  // A variable with no numeric observations (a string one) has only a count.
  const rows = summary.map((s) =>
    s.obs === 0
      ? [s.name, '0']
      : [s.name, ...[s.obs, s.mean, s.stdDev, s.min, s.max].map(formatNumber)]
  );
  return formatTable(
    ['Variable', 'Obs', 'Mean', 'Std. dev.', 'Min', 'Max'],
    rows,
    ['left', 'right', 'right', 'right', 'right', 'right']
  );
}

function formatDataRows(data) {
  if (data.columns.length === 0 || data.rows.length === 0) return '(no rows)\n';
  return formatTable(
    ['#', ...data.columns],
    data.rows.map((row) => [row.rowNum, ...row.values]),
    ['right', ...data.columns.map(() => 'right')]
  );
}

// The four queries against the session's dataset, as one report.
function formatDatasetReport(tarnwell, { rows = 10 } = {}) {
  return [
    formatDatasetInfo(tarnwell.getDatasetInfo()),
    formatVariables(tarnwell.getVarMetadata()),
    formatSummary(tarnwell.getSummary()),
    'First rows\n' + formatDataRows(tarnwell.getDataRows('_all', 1, rows)),
  ].join('\n');
}

module.exports = {
  formatTable,
  formatNumber,
  formatDatasetInfo,
  formatVariables,
  formatSummary,
  formatDataRows,
  formatDatasetReport,
};
