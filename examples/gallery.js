'use strict';

// Draws every graph of examples/graphs.do and writes each as SVG, and as
// PNG where the optional @resvg/resvg-js is installed, into a folder:
//   node examples/gallery.js [OUTDIR] [WIDTH]
// (default: ./gallery, 660 pixels wide).
const fs = require('fs');
const path = require('path');
const tarnwell = require('..');

async function main() {
  const out = path.resolve(process.argv[2] || 'gallery');
  const width = process.argv[3] ? Number(process.argv[3]) : undefined;
  fs.mkdirSync(out, { recursive: true });
  tarnwell.initSession(tarnwell.referenceEnginePath, false);
  try {
    const gallery = fs.readFileSync(path.join(__dirname, 'graphs.do'), 'utf8');
    const { returnCode, output } = await tarnwell.run(gallery);
    if (returnCode !== 0) throw new Error(`graphs.do failed with r(${returnCode}):\n${output}`);
    // `graph dir` lists "* name serial command" for the current graph and
    // "  name serial command" for the others.
    const names = output.split('\n').map((line) => /^[* ] (\S+)\s+\d+  /.exec(line)).filter(Boolean).map((m) => m[1]);
    let png = true;
    for (const name of names) {
      fs.writeFileSync(path.join(out, `${name}.svg`), await tarnwell.getGraph(name, { width }));
      if (!png) continue;
      try {
        fs.writeFileSync(path.join(out, `${name}.png`), await tarnwell.getGraph(name, { format: 'png', width }));
      } catch (error) {
        if (error.code !== 'TARNWELL_DEPENDENCY_MISSING') throw error;
        console.log(`(no PNG: ${error.message})`);
        png = false;
      }
    }
    console.log(`${names.length} graphs written to ${out}`);
  } finally {
    tarnwell.shutdown();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
